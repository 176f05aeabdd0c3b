/*
 * Output rows of one resampling step with their validity, for the Python
 * tool's alignment of frames that carry no-data.
 *
 * The values are the exports' own (bilinear/rows.h, the same drivers and
 * dispatch), computed on the window with every invalid pixel set to 0, so
 * a missing sample adds nothing.  An output element is valid when every
 * tap of non-zero weight lies in the frame and on a valid pixel; an
 * invalid element becomes NaN.  A tap's weight is (row factor) * (column
 * factor) with factors 1 - d and d, d = single(v - floor(v)) of the source
 * coordinate v: the weight is zero exactly when one factor is, that is
 * when d is 0 (the high tap) or 1 (the low tap), since two non-zero
 * factors are at least 2^-24 each.  So validity needs, per coordinate, the
 * cell floor(v) and the two tests d != 1, d != 0, taken by the sampler's
 * own statements on coordinates formed by the exports' own helpers
 * (kernels.h): the same floats, so the same taps, bit for bit.  A NaN or
 * far coordinate has the cell -2^31, both taps counted and outside.
 *
 * Translate and Scale have separable coordinates: the row coordinate
 * depends on the row alone and the column coordinate on the column alone,
 * so each is formed once per row and once per column.  Rotate and
 * Tilt_spectrum form both per element, as the kernels do.
 *
 * The window must hold every in-frame row the output rows read (checked
 * with *_source_rows), so no lookup leaves it.
 */
#include "core.h"

#include <cmath>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dispatch.h"
#include "export.h"
#include "kernels.h"
#include "numeric.h"
#include "resample.h"
#include "rows.h"
#include "samples.h"

namespace {

/* The taps of one coordinate: the cell and which of its two taps carry
 * weight, as bilinear_sample forms them. */
struct Cell {
    int i0;
    bool lo, hi;
};

inline Cell cell_of(float v)
{
    const double fv = std::floor(static_cast<double>(v));
    const float d = ic::to_single(static_cast<long double>(v) - fv);
    return {ic::to_int32(fv), d != 1.0f, d != 0.0f};
}

/* The window's validity, one byte a pixel (null: every pixel valid), and
 * its frame. */
struct Window {
    const std::uint8_t *valid;
    int first, nrows, ncols;
    /* Pixel (i, j), counted as a tap: in the frame and valid. */
    bool tap(int i, int j) const
    {
        return i >= 0 && i <= nrows - 1 && j >= 0 && j <= ncols - 1 &&
               (valid == nullptr || valid[static_cast<std::ptrdiff_t>(i - first) * ncols + j] != 0);
    }
    bool element(const Cell &y, const Cell &x) const
    {
        return (!(y.lo && x.lo) || tap(y.i0, x.i0)) && (!(y.hi && x.lo) || tap(y.i0 + 1, x.i0)) &&
               (!(y.lo && x.hi) || tap(y.i0, x.i0 + 1)) &&
               (!(y.hi && x.hi) || tap(y.i0 + 1, x.i0 + 1));
    }
};

/*
 * The cell of a coordinate v = single(V) known only as a double yd with
 * |yd - V| <= err, without forming v: where no integer lies within
 * margin = |yd| 2^-22 + err of yd, v (within half an ulp, at most
 * |v| 2^-24, of V) lies strictly between the integers around yd, so
 * floor(v) = floor(yd), and d = single(v - floor(v)) is not 0 (v is no
 * integer; v - floor(v) is exact outside (-1, 0)).  Nor is it 1: outside
 * (-1, 0) it is below 1 exactly, and inside, d = single(1 + v) is 1 for
 * v >= -2^-25, so there yd must lie more than 2^-24 + margin below 0.
 * Then both taps count.  Otherwise false, and the caller forms v itself.
 */
inline bool cell_from_estimate(double yd, double err, Cell &out)
{
    /* floor by truncation (no libm call on the SSE2 baseline): within
     * +-2^30 the truncation is an exact int, one less for a negative
     * non-integer. */
    if (!(std::fabs(yd) < 0x1p30))
        return false;
    const int t = static_cast<int>(yd);
    const int i0 = t - (static_cast<double>(t) > yd ? 1 : 0);
    const double fl = i0;
    const double margin = std::fabs(yd) * 0x1p-22 + err + 0x1p-60;
    const double above = i0 == -1 ? margin + 0x1p-24 : margin;
    if (!(yd - fl > margin && fl + 1 - yd > above))
        return false;
    out = {i0, true, true};
    return true;
}

struct Params {
    int kind;
    float shift[2], center[2];
    float angle, factor, pivot;
};

bool params_of(int kind, const float *p, Params &q)
{
    q.kind = kind;
    switch (kind) {
    case IC_CORE_TRANSLATE:
        q.shift[0] = p[0], q.shift[1] = p[1];
        return true;
    case IC_CORE_ROTATE:
        q.center[0] = p[0], q.center[1] = p[1], q.angle = p[2];
        return true;
    case IC_CORE_SCALE:
        q.center[0] = p[0], q.center[1] = p[1], q.factor = p[2];
        return true;
    case IC_CORE_TILT:
        q.angle = p[0], q.pivot = p[1];
        return true;
    default:
        return false;
    }
}

void source_rows(const Params &q, int nrows, int ncols, int r0, int r1, int *s0, int *s1)
{
    switch (q.kind) {
    case IC_CORE_TRANSLATE:
        icbl::translate_source_rows(nrows, ncols, q.shift, r0, r1, s0, s1);
        break;
    case IC_CORE_ROTATE:
        icbl::rotate_source_rows(nrows, ncols, q.center, q.angle, r0, r1, s0, s1);
        break;
    case IC_CORE_SCALE:
        icbl::scale_source_rows(nrows, ncols, q.center, q.factor, r0, r1, s0, s1);
        break;
    default:
        icbl::tilt_source_rows(nrows, ncols, q.angle, q.pivot, r0, r1, s0, s1);
    }
}

/* The kernels' rows, their path chosen from `cpu` (icbl::cpu_paths(),
 * asked once by a caller that resamples many frames: asking costs about
 * 25 us in a virtual machine). */
void resample(const Params &q, int nrows, int ncols, icbl::SourceWindow w, int r0, int r1,
              float *out, icbl::CpuPaths cpu)
{
    switch (q.kind) {
    case IC_CORE_TRANSLATE:
        icbl::translate_rows(cpu, nrows, ncols, w, q.shift, r0, r1, out);
        break;
    case IC_CORE_ROTATE:
        icbl::rotate_rows(cpu, nrows, ncols, w, q.center, q.angle, r0, r1, out);
        break;
    case IC_CORE_SCALE:
        icbl::scale_rows(cpu, nrows, ncols, w, q.center, q.factor, r0, r1, out);
        break;
    default:
        icbl::tilt_rows(cpu, nrows, ncols, w, q.angle, q.pivot, r0, r1, out);
    }
}

/* A run of columns [c0, c1) whose taps are alike: outside the frame
 * (in false), or the cells c + k with the same weighted taps lo and hi.
 * Translate gives one run a row, apart from the edges; so the flags of a
 * row are four shifted rows of the window's flags ANDed, which vectorises. */
struct Segment {
    int c0, c1, k;
    bool lo, hi, in;
};

/* The runs of alike columns, or none where they would be too short to pay
 * (a scale far from 1 gives a new k every column or two). */
void column_segments(const std::vector<Cell> &cols, const std::vector<std::uint8_t> &cols_in,
                     std::vector<Segment> &segs)
{
    segs.clear();
    const int ncols = static_cast<int>(cols.size());
    for (int c = 0; c < ncols; ++c) {
        const Cell &x = cols[static_cast<std::size_t>(c)];
        const bool in = cols_in[static_cast<std::size_t>(c)] != 0;
        const Segment here = {c, c + 1, in ? x.i0 - c : 0, in && x.lo, in && x.hi, in};
        if (!segs.empty()) {
            Segment &last = segs.back();
            if (last.c1 == c && last.in == in &&
                (!in || (last.k == here.k && last.lo == here.lo && last.hi == here.hi))) {
                last.c1 = c + 1;
                continue;
            }
        }
        segs.push_back(here);
    }
    if (segs.size() * 16 > static_cast<std::size_t>(ncols))
        segs.clear();
}

/* o = t0 & t1 & t2 & t3, bytewise.  o is a row of the output flags and
 * the t rows of the window's or the ones: never the same memory, and saying
 * so lets the loop be vectorised (byte pointers may alias anything). */
void and_rows(std::uint8_t *__restrict o, const std::uint8_t *__restrict t0,
              const std::uint8_t *__restrict t1, const std::uint8_t *__restrict t2,
              const std::uint8_t *__restrict t3, int n)
{
    for (int c = 0; c < n; ++c)
        o[c] = static_cast<std::uint8_t>(t0[c] & t1[c] & t2[c] & t3[c]);
}

/* Validity of a separable step's rows: the row cell once per row, the
 * column cells once per call, and per element only the lookups. `ones`
 * holds ncols + 1 ones, the flags of a tap that carries no weight. */
void separable_validity(const Window &w, const Cell &y, const std::vector<Cell> &cols,
                        const std::vector<std::uint8_t> &cols_in,
                        const std::vector<Segment> &segs, const std::uint8_t *ones,
                        std::uint8_t *f)
{
    const int ncols = w.ncols;
    const bool a_in = y.i0 >= 0 && y.i0 <= w.nrows - 1;
    const bool b_in = y.i0 < w.nrows - 1 && y.i0 + 1 >= 0;
    if ((y.lo && !a_in) || (y.hi && !b_in)) {
        std::memset(f, 0, static_cast<std::size_t>(ncols));
        return;
    }
    if (w.valid == nullptr) {
        std::memcpy(f, cols_in.data(), static_cast<std::size_t>(ncols));
        return;
    }
    const std::uint8_t *va =
        y.lo ? w.valid + static_cast<std::ptrdiff_t>(y.i0 - w.first) * ncols : nullptr;
    const std::uint8_t *vb =
        y.hi ? w.valid + static_cast<std::ptrdiff_t>(y.i0 + 1 - w.first) * ncols : nullptr;
    if (!segs.empty()) {
        for (const Segment &g : segs) {
            std::uint8_t *o = f + g.c0;
            const int n = g.c1 - g.c0;
            if (!g.in) {
                std::memset(o, 0, static_cast<std::size_t>(n));
                continue;
            }
            /* The window's flags are 0 or 1; a tap without weight reads ones. */
            const int at = g.c0 + g.k;
            and_rows(o, g.lo && va ? va + at : ones, g.hi && va ? va + at + 1 : ones,
                     g.lo && vb ? vb + at : ones, g.hi && vb ? vb + at + 1 : ones, n);
        }
        return;
    }
    for (int c = 0; c < ncols; ++c) {
        const Cell &x = cols[static_cast<std::size_t>(c)];
        bool ok = cols_in[static_cast<std::size_t>(c)] != 0;
        if (ok && va != nullptr)
            ok = (!x.lo || va[x.i0] != 0) && (!x.hi || va[x.i0 + 1] != 0);
        if (ok && vb != nullptr)
            ok = (!x.lo || vb[x.i0] != 0) && (!x.hi || vb[x.i0 + 1] != 0);
        f[c] = ok;
    }
}

/* Rotate's per-column terms and one row's estimated cells. */
struct RotateScratch {
    std::vector<double> sy, sx;
    std::vector<int> iy, jx;
    std::vector<std::uint8_t> oky, okx;
    explicit RotateScratch(int n) : sy(n), sx(n), iy(n), jx(n), oky(n), okx(n) {}
};

/* cell_from_estimate over a row of estimates term[c] + base, written
 * without branches so that it vectorises: i0[c], and ok[c] where the
 * estimate settles the cell.  Additions, products, absolute values,
 * comparisons and a truncation of doubles, each exactly rounded: every
 * instruction set gives the same cells, so the AVX-512 build below differs
 * only in taking eight lanes at once (the compiler keeps this loop scalar,
 * and a rotation's validity spent a third of its time here). */
__attribute__((always_inline)) inline void estimate_row_of(const double *term, double base,
                                                           int n, int *i0, std::uint8_t *ok)
{
    const double abase = std::fabs(base);
    for (int c = 0; c < n; ++c) {
        const double yd = term[c] + base;
        const double err = (std::fabs(term[c]) + abase) * 0x1p-50;
        const bool in_range = std::fabs(yd) < 0x1p30;
        const double y = in_range ? yd : 0.0;
        const int t = static_cast<int>(y);
        const int i = t - (static_cast<double>(t) > y ? 1 : 0);
        const double fl = i;
        const double margin = std::fabs(y) * 0x1p-22 + err + 0x1p-60;
        const double above = margin + (i == -1 ? 0x1p-24 : 0.0);
        ok[c] = in_range & (y - fl > margin) & (fl + 1 - y > above);
        i0[c] = i;
    }
}

#if defined(__i386__) || defined(__x86_64__)
/* estimate_row_of eight lanes at a time: the same operations on each lane
 * in the same order (the absolute values by clearing the sign, the select
 * of 0 by a zeroing mask, the truncation by cvttpd2dq), so the same i0 and
 * ok; the tail goes through estimate_row_of itself. */
#if defined(__GNUC__) && !defined(__clang__)
/* GCC 12 takes the undefined source of the unmasked conversions for a use. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void
estimate_row_avx512(const double *term, double base, int n, int *i0, std::uint8_t *ok)
{
    const __m512d sign = _mm512_set1_pd(-0.0), vbase = _mm512_set1_pd(base);
    const __m512d abase = _mm512_set1_pd(std::fabs(base));
    const __m512d k30 = _mm512_set1_pd(0x1p30), k22 = _mm512_set1_pd(0x1p-22);
    const __m512d k50 = _mm512_set1_pd(0x1p-50), k60 = _mm512_set1_pd(0x1p-60);
    const __m512d k24 = _mm512_set1_pd(0x1p-24), one = _mm512_set1_pd(1.0);
    const __m256i minus1 = _mm256_set1_epi32(-1), ones8 = _mm256_set1_epi32(1);
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m512d t = _mm512_loadu_pd(term + c);
        const __m512d yd = _mm512_add_pd(t, vbase);
        const __m512d err = _mm512_mul_pd(_mm512_add_pd(_mm512_andnot_pd(sign, t), abase), k50);
        const __mmask8 in = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign, yd), k30, _CMP_LT_OQ);
        const __m512d y = _mm512_maskz_mov_pd(in, yd);
        const __m256i tr = _mm512_cvttpd_epi32(y);
        const __mmask8 over = _mm512_cmp_pd_mask(_mm512_cvtepi32_pd(tr), y, _CMP_GT_OQ);
        const __m256i i = _mm256_mask_sub_epi32(tr, over, tr, ones8);
        const __m512d fl = _mm512_cvtepi32_pd(i);
        const __m512d margin =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_andnot_pd(sign, y), k22), err), k60);
        const __m512d above =
            _mm512_add_pd(margin, _mm512_maskz_mov_pd(_mm256_cmpeq_epi32_mask(i, minus1), k24));
        const __mmask8 low = _mm512_cmp_pd_mask(_mm512_sub_pd(y, fl), margin, _CMP_GT_OQ);
        const __mmask8 high =
            _mm512_cmp_pd_mask(_mm512_sub_pd(_mm512_add_pd(fl, one), y), above, _CMP_GT_OQ);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(i0 + c), i);
        const __m128i flags = _mm_maskz_mov_epi8(static_cast<__mmask16>(in & low & high),
                                                 _mm_set1_epi8(1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(ok + c), flags);
    }
    estimate_row_of(term + c, base, n - c, i0 + c, ok + c);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

/* estimate_row_of at the vector level `level` (ic::use_vector_level_of). */
void estimate_row(int level, const double *term, double base, int n, int *i0, std::uint8_t *ok)
{
#if defined(__i386__) || defined(__x86_64__)
    if (level >= 2) {
        estimate_row_avx512(term, base, n, i0, ok);
        return;
    }
#else
    (void)level;
#endif
    estimate_row_of(term, base, n, i0, ok);
}

/* What a call works in, kept across the frames of one call. */
struct RowsScratch {
    std::vector<float> zeroed;
    std::vector<std::uint8_t> valid, own, cols_in, ones;
    std::vector<Cell> cols;
    std::vector<Segment> segs;
    std::unique_ptr<RotateScratch> rotate;
    icbl::CpuPaths cpu = icbl::cpu_paths(); /* asked once for all the frames of a call */
};

/* Validity of output rows [r0, r1) into flags ((r1 - r0) x ncols). */
void validity(const Params &q, const Window &w, int r0, int r1, std::uint8_t *flags,
              RowsScratch &s)
{
    std::vector<Cell> &cols = s.cols;
    std::vector<std::uint8_t> &cols_in = s.cols_in;
    RotateScratch *rotate = s.rotate.get();
    const int ncols = w.ncols;
    if (q.kind == IC_CORE_TRANSLATE || q.kind == IC_CORE_SCALE || q.kind == IC_CORE_TILT) {
        for (int c = 0; c < ncols; ++c) {
            const float x = q.kind == IC_CORE_TRANSLATE ? icbl::translate_coord(c, q.shift[1])
                            : q.kind == IC_CORE_SCALE   ? icbl::scale_coord(c, q.center[1], q.factor)
                                                        : icbl::tilt_x(c);
            const Cell cell = cell_of(x);
            cols[static_cast<std::size_t>(c)] = cell;
            cols_in[static_cast<std::size_t>(c)] =
                (!cell.lo || (cell.i0 >= 0 && cell.i0 <= ncols - 1)) &&
                (!cell.hi || (cell.i0 < ncols - 1 && cell.i0 + 1 >= 0));
        }
    }
    if (q.kind == IC_CORE_TRANSLATE || q.kind == IC_CORE_SCALE) {
        column_segments(cols, cols_in, s.segs);
        for (int r = r0; r < r1; ++r) {
            const Cell y = cell_of(q.kind == IC_CORE_TRANSLATE
                                       ? icbl::translate_coord(r, q.shift[0])
                                       : icbl::scale_coord(r, q.center[0], q.factor));
            separable_validity(w, y, cols, cols_in, s.segs, s.ones.data(),
                               flags + static_cast<std::ptrdiff_t>(r - r0) * ncols);
        }
        return;
    }
    if (q.kind == IC_CORE_ROTATE) {
        const icbl::Turn turn = icbl::rotate_turn(q.angle);
        const float c0 = q.center[0], c1 = q.center[1];
        RotateScratch &e = *rotate;
        const int level = ic::use_vector_level_of(s.cpu.level);
        for (int c = 0; c < ncols; ++c) {
            const double dc = static_cast<double>(c) - c1; /* exact */
            e.sy[c] = turn.st * dc;
            e.sx[c] = turn.ct * dc;
        }
        for (int r = r0; r < r1; ++r) {
            const icbl::RotateRow row = icbl::rotate_row(r, turn.ct, turn.st, c0, c1);
            /* A and B hold doubles; each estimate rounds twice (the
             * product and the sum, 2^-53 of their size), the kernel's
             * extended steps less: the bound 2^-50 covers both. */
            estimate_row(level, e.sy.data(), static_cast<double>(row.a), ncols, e.iy.data(),
                         e.oky.data());
            estimate_row(level, e.sx.data(), static_cast<double>(row.b), ncols, e.jx.data(),
                         e.okx.data());
            std::uint8_t *f = flags + static_cast<std::ptrdiff_t>(r - r0) * ncols;
            for (int c = 0; c < ncols; ++c) {
                if (e.oky[c] & e.okx[c]) {
                    /* Both cells settled, all four taps weigh: w.element
                     * without its branches.  Out of the frame, the lookups
                     * read the window's first flags (valid is padded). */
                    const int iy = e.iy[c], jx = e.jx[c];
                    const bool in = (iy >= 0) & (iy <= w.nrows - 2) & (jx >= 0) & (jx <= ncols - 2);
                    if (w.valid == nullptr) {
                        f[c] = in;
                        continue;
                    }
                    const std::ptrdiff_t at =
                        in ? static_cast<std::ptrdiff_t>(iy - w.first) * ncols + jx : 0;
                    const std::uint8_t *v = w.valid + at;
                    f[c] = static_cast<std::uint8_t>(in & v[0] & v[1] & v[ncols] & v[ncols + 1]);
                    continue;
                }
                Cell y = {e.iy[c], true, true}, x = {e.jx[c], true, true};
                if (!e.oky[c])
                    y = cell_of(icbl::rotate_y(c, turn.st, c1, row));
                if (!e.okx[c])
                    x = cell_of(icbl::rotate_x(c, turn.ct, c1, row));
                f[c] = w.element(y, x);
            }
        }
        return;
    }
    const float t = icbl::tilt_slope(q.angle);
    for (int r = r0; r < r1; ++r) {
        std::uint8_t *f = flags + static_cast<std::ptrdiff_t>(r - r0) * ncols;
        for (int c = 0; c < ncols; ++c) {
            const double u = (static_cast<double>(c) - q.pivot) * t; /* two roundings */
            Cell y;
            if (!cell_from_estimate(r + u, (std::fabs(u) + r) * 0x1p-50, y))
                y = cell_of(icbl::tilt_y(r, c, q.pivot, t));
            f[c] = cols_in[static_cast<std::size_t>(c)] && w.element(y, cols[static_cast<std::size_t>(c)]);
        }
    }
}

} // namespace

namespace {

/* Whether a row-range request is in the functions' domain: a known step,
 * rows within the frame, and a window that holds every row they read.
 * Fills q. */
bool rows_request_ok(int kind, const float *params, int nrows, int ncols, int first, int count,
                     int r0, int r1, Params &q)
{
    if (!params_of(kind, params, q) || nrows <= 0 || ncols <= 0 || r0 < 0 || r1 > nrows ||
        r0 > r1 || first < 0 || count < 0 || count > nrows - first)
        return false;
    if (r0 == r1)
        return true;
    int s0, s1;
    source_rows(q, nrows, ncols, r0, r1, &s0, &s1);
    return !(s0 < s1 && (s0 < first || s1 > first + count));
}

} // namespace

extern "C" IC_EXPORT int ic_core_source_rows(int kind, const float *params, int nrows, int ncols,
                                             int r0, int r1, int *s0, int *s1)
{
    Params q;
    if (!params_of(kind, params, q) || nrows <= 0 || ncols <= 0 || r0 < 0 || r1 > nrows ||
        r0 > r1)
        return IC_CORE_EINVAL;
    source_rows(q, nrows, ncols, r0, r1, s0, s1);
    return 0;
}

namespace {

using ic_core::bits_of;
using ic_core::nan_bits;

/* Whether every pixel of the window is valid, a block at a time without
 * branches inside, so that the common case reads the window once. */
bool all_valid(const float *window, const std::uint8_t *window_valid, std::ptrdiff_t n)
{
    const std::ptrdiff_t kBlock = 4096;
    for (std::ptrdiff_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::ptrdiff_t i1 = n - i0 < kBlock ? n : i0 + kBlock;
        unsigned ok = 1;
        if (window_valid != nullptr)
            for (std::ptrdiff_t i = i0; i < i1; ++i)
                ok &= window_valid[i] != 0;
        else
            for (std::ptrdiff_t i = i0; i < i1; ++i)
                ok &= !nan_bits(bits_of(window + i));
        if (!ok)
            return false;
    }
    return true;
}

/* The window's flags (0 or 1) and its samples with the invalid ones set to
 * +0, as bits: no FPU load touches a sample. */
void flag_and_zero(const float *__restrict window, const std::uint8_t *__restrict window_valid,
                   std::ptrdiff_t n, std::uint8_t *__restrict valid, float *__restrict zeroed)
{
    if (window_valid != nullptr) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::uint8_t ok = window_valid[i] != 0;
            valid[i] = ok;
            const std::uint32_t z = bits_of(window + i) & (0u - ok);
            std::memcpy(zeroed + i, &z, sizeof z);
        }
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::uint32_t b = bits_of(window + i);
        const std::uint8_t ok = !nan_bits(b);
        valid[i] = ok;
        const std::uint32_t z = b & (0u - ok);
        std::memcpy(zeroed + i, &z, sizeof z);
    }
}

int resample_rows_in(RowsScratch &s, int kind, const float *params, int nrows, int ncols,
                     const float *window, const std::uint8_t *window_valid, int first, int count,
                     int r0, int r1, float *out, std::uint8_t *out_valid)
{
    Params q;
    if (!rows_request_ok(kind, params, nrows, ncols, first, count, r0, r1, q))
        return IC_CORE_EINVAL;
    if (r0 == r1)
        return 0;

    /* The window's validity, and a copy with its invalid pixels set to 0
     * when it has any. */
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(count) * ncols;
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(r1 - r0) * ncols;
    const bool complete = all_valid(window, window_valid, n);
    try {
        if (!complete) {
            /* padded with zeros for the rotation's branch-free lookups;
             * flag_and_zero writes the rest */
            s.valid.resize(static_cast<std::size_t>(n));
            s.valid.resize(static_cast<std::size_t>(n) + ncols + 2, 0);
            s.zeroed.resize(static_cast<std::size_t>(n));
        }
        if (out_valid == nullptr && s.own.size() < static_cast<std::size_t>(m))
            s.own.resize(static_cast<std::size_t>(m));
        s.cols.resize(static_cast<std::size_t>(ncols));
        s.cols_in.resize(static_cast<std::size_t>(ncols));
        if (s.ones.size() != static_cast<std::size_t>(ncols) + 1)
            s.ones.assign(static_cast<std::size_t>(ncols) + 1, 1);
        if (kind == IC_CORE_ROTATE && (!s.rotate || s.rotate->sy.size() != static_cast<std::size_t>(ncols)))
            s.rotate.reset(new RotateScratch(ncols));
    } catch (...) {
        return IC_CORE_ENOMEM;
    }
    if (!complete)
        flag_and_zero(window, window_valid, n, s.valid.data(), s.zeroed.data());
    const Window w = {complete ? nullptr : s.valid.data(), first, nrows, ncols};
    std::uint8_t *flags = out_valid != nullptr ? out_valid : s.own.data();
    validity(q, w, r0, r1, flags, s);
    const float *src = complete ? window : s.zeroed.data();
    resample(q, nrows, ncols, {src, first, count}, r0, r1, out, s.cpu);
    ic_core::nan_where(out, flags, m, false);
    return 0;
}

} // namespace

extern "C" IC_EXPORT int ic_core_resample_rows(int kind, const float *params, int nrows, int ncols,
                                               const float *window, const std::uint8_t *window_valid,
                                               int first, int count, int r0, int r1, float *out,
                                               std::uint8_t *out_valid)
{
    RowsScratch s;
    return resample_rows_in(s, kind, params, nrows, ncols, window, window_valid, first, count, r0,
                            r1, out, out_valid);
}

extern "C" IC_EXPORT int ic_core_export_rows(int kind, const float *params, int nrows, int ncols,
                                             const float *window, int first, int count, int r0,
                                             int r1, float *out)
{
    Params q;
    if (!rows_request_ok(kind, params, nrows, ncols, first, count, r0, r1, q))
        return IC_CORE_EINVAL;
    if (r0 == r1)
        return 0;
    resample(q, nrows, ncols, {window, first, count}, r0, r1, out, icbl::cpu_paths());
    return 0;
}

struct ic_core::FrameResampler::Impl {
    RowsScratch s;
};

ic_core::FrameResampler::FrameResampler() : impl_(new (std::nothrow) Impl) {}

ic_core::FrameResampler::~FrameResampler()
{
    delete impl_;
}

int ic_core::FrameResampler::rows(int kind, const float *params, int nrows, int ncols,
                                  const float *window, int first, int count, int r0, int r1,
                                  float *out)
{
    if (impl_ == nullptr)
        return IC_CORE_ENOMEM;
    return resample_rows_in(impl_->s, kind, params, nrows, ncols, window, nullptr, first, count,
                            r0, r1, out, nullptr);
}

extern "C" IC_EXPORT int ic_core_resample_frames(int n, const ic_core_frame_rows *items,
                                                 int *failed)
{
    if (n < 0 || (n > 0 && items == nullptr) || failed == nullptr)
        return IC_CORE_EINVAL;
    ic_core::FrameResampler frames; /* one allocation for all the frames */
    for (int i = 0; i < n; ++i) {
        const ic_core_frame_rows &it = items[i];
        const int rc = frames.rows(it.kind, it.params, it.nrows, it.ncols, it.window, it.first,
                                   it.count, it.r0, it.r1, it.out);
        if (rc != 0) {
            *failed = i;
            return rc;
        }
    }
    return 0;
}
