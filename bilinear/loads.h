/*
 * Where the samples of a group of eight lanes come from: plain loads where
 * the lanes' cells lie on one row over consecutive columns, a window of a
 * few rows picked by permutes and blends, or masked gathers (prepare); the
 * prefetches of the rows a window will reach.  Shared by both fast paths:
 * a group is eight floats on each, and which pixels are read, and how, does
 * not depend on the width of the taps.
 *
 * No pixel of a failing tap is read, and such a tap has the sample -0.
 * Rows come from the source window of a Plane (kernels.h); a row that the
 * window does not hold is never a row an in-frame tap reads.
 */
#ifndef IMAGECUBE_BILINEAR_LOADS_H
#define IMAGECUBE_BILINEAR_LOADS_H

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "simd.h"

namespace {

struct Frame {
    const icbl::Plane *plane; /* the window and output rows, for the reference */
    float *out;               /* output row r0 */
    int r0;
    /* The window: pixel (i, j) at src[(i - first) * ncols + j], for the
     * frame rows lo <= i <= hi (at least one) that it holds. */
    const float *src;
    int first, lo, hi;
    int nrows, ncols;
    float *out_row(int r) const { return out + static_cast<std::ptrdiff_t>(r - r0) * ncols; }
    /* Plain loads are tried first: the row coordinate changes by at most
     * one along eight lanes, so that many groups lie on one row (measured
     * faster than the window alone up to that slope, about 8 degrees). */
    bool plain;
    /* Where the window of the same lanes kAhead output rows later lies:
     * ahead_rows from this window's leading row (its last where lead_down,
     * the window moving down the frame, its first otherwise), ahead_cols
     * from its first column.  Used where the caller prefetches (Rotate,
     * Tilt_spectrum). */
    bool lead_down;
    int ahead_rows, ahead_cols;
    /* Whether some cell has all its taps in the frame (at least two rows
     * and two columns), and then the largest such cell row and column,
     * nrows - 2 and ncols - 2 (see prepare). */
    bool has_inside;
    unsigned inside_rows, inside_cols;
};

/*
 * How far ahead, in output rows, a window's rows are prefetched.  Where the
 * row coordinate changes along a row (Rotate, Tilt_spectrum), each output
 * row reaches into one new source row, a stretch of 1/|slope| pixels at a
 * time and a row (4 KiB and more) away from the last: a pattern the
 * hardware prefetchers do not follow, so every window row read for the
 * first time waited on memory (Tilt_spectrum at 0.5 degrees took 26 ms on
 * 4x1024x1024, 17 ms with this; 2 to 8 rows ahead measured alike).
 * A prefetch reads nothing into the result and cannot fault.
 */
const int kAhead = 4;

IC_INLINE void prefetch_window(const Frame &fr, int ilo, unsigned span, int jlo)
{
    int pr = (fr.lead_down ? ilo + static_cast<int>(span) + 1 : ilo) + fr.ahead_rows;
    int pc = jlo + fr.ahead_cols;
    pr = pr < 0 ? 0 : pr > fr.nrows - 1 ? fr.nrows - 1 : pr;
    pc = pc < 0 ? 0 : pc > fr.ncols - 9 ? fr.ncols - 9 : pc;
    /* A frame row the window may not hold: its address found by integer
     * arithmetic, which a prefetch may take (it cannot fault). */
    const std::uintptr_t p =
        reinterpret_cast<std::uintptr_t>(fr.src) +
        static_cast<std::uintptr_t>((static_cast<std::ptrdiff_t>(pr - fr.first) * fr.ncols + pc) *
                                    static_cast<std::ptrdiff_t>(sizeof(float)));
    _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(p + 32), _MM_HINT_T0);
}

/*
 * For lanes that are gathered, their cells spread over more rows than a
 * window holds (Rotate near 45 degrees): the line that the lane at offset
 * at (idx, below) reads kAhead output rows later.  Each output row then
 * reaches a new line in most of the frame rows it crosses, and those
 * waited on memory whenever the machine was busy.  Two lanes (0 and 4)
 * served as well as all eight and cost less.  The address is found by
 * integer arithmetic and may lie a few rows beyond the frame or the
 * window: a prefetch cannot fault.
 */
IC_INLINE void prefetch_offset(const Frame &fr, int at)
{
    const std::ptrdiff_t ahead =
        static_cast<std::ptrdiff_t>(fr.ahead_rows) * fr.ncols + fr.ahead_cols;
    /* unsigned: the address wraps as the pointer's would */
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(fr.src) +
                             static_cast<std::uintptr_t>(at + ahead) * sizeof(float);
    _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
}

/* One group of eight lanes: fractions and samples of the four taps. */
struct Cell {
    __m256 dy, dx, s[4];
};

/* Frame row i of a window of cells at most nine columns wide from jlo:
 * the eight pixels from jlo (left) and from jlo + 1 (right), each lane's
 * column picked by a permute where the lanes' columns are not
 * consecutive (shuffle). */
IC_INLINE void window_row(const Frame &fr, int i, int jlo, bool shuffle, __m256i jrel,
                          __m256 &left, __m256 &right)
{
    const float *p = fr.src + static_cast<std::ptrdiff_t>(i - fr.first) * fr.ncols + jlo;
    left = _mm256_loadu_ps(p);
    right = _mm256_loadu_ps(p + 1);
    if (shuffle) {
        left = _mm256_permutevar8x32_ps(left, jrel);
        right = _mm256_permutevar8x32_ps(right, jrel);
    }
}

/* The samples of the taps, rows 0 and 1 of each lane's cell, from the
 * window rows row[0 ..] by the bits of each lane's row in the window
 * (irel): one row of cells needs rows 0 and 1 of the window, two rows
 * 0 .. 2, more than two 0 .. 4. */
IC_INLINE void window_taps(unsigned span, __m256i irel, const __m256 *left, const __m256 *right,
                           Cell &cell)
{
    if (span == 0) { /* one row of cells: Scale, and Rotate near 0 */
        cell.s[0] = left[0];
        cell.s[2] = right[0];
        cell.s[1] = left[1];
        cell.s[3] = right[1];
        return;
    }
    /* blendv takes the sign bit: bit 0 and bit 1 of the row in the window */
    const __m256 b0 = _mm256_castsi256_ps(_mm256_slli_epi32(irel, 31));
    if (span == 1) {
        cell.s[0] = _mm256_blendv_ps(left[0], left[1], b0);
        cell.s[2] = _mm256_blendv_ps(right[0], right[1], b0);
        cell.s[1] = _mm256_blendv_ps(left[1], left[2], b0);
        cell.s[3] = _mm256_blendv_ps(right[1], right[2], b0);
        return;
    }
    const __m256 b1 = _mm256_castsi256_ps(_mm256_slli_epi32(irel, 30));
    cell.s[0] = _mm256_blendv_ps(_mm256_blendv_ps(left[0], left[1], b0),
                                 _mm256_blendv_ps(left[2], left[3], b0), b1);
    cell.s[2] = _mm256_blendv_ps(_mm256_blendv_ps(right[0], right[1], b0),
                                 _mm256_blendv_ps(right[2], right[3], b0), b1);
    cell.s[1] = _mm256_blendv_ps(_mm256_blendv_ps(left[1], left[2], b0),
                                 _mm256_blendv_ps(left[3], left[4], b0), b1);
    cell.s[3] = _mm256_blendv_ps(_mm256_blendv_ps(right[1], right[2], b0),
                                 _mm256_blendv_ps(right[3], right[4], b0), b1);
}

/*
 * prepare for eight active lanes all of whose taps lie in the frame
 * (cell rows i0 <= nrows - 2, columns j0 <= ncols - 2): the same
 * fractions and samples as the general case below, found without its tap
 * masks, row clamps and blends with -0, which change nothing where every
 * tap passes.  Every row between two in-frame rows that taps read is held
 * by the source window, which is one run of rows.
 */
template <class V, bool Prefetch>
IC_INLINE void prepare_inside(const Frame &fr, __m256 y, __m256 x, __m256 fy, __m256 fx,
                              __m256i i0, __m256i j0, Cell &cell)
{
    cell.dy = _mm256_sub_ps(y, fy);
    cell.dx = _mm256_sub_ps(x, fx);
    const int i = _mm_cvtsi128_si32(_mm256_castsi256_si128(i0));
    const int j = _mm_cvtsi128_si32(_mm256_castsi256_si128(j0));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    if (fr.plain && j <= fr.ncols - 9) {
        const __m256i same =
            _mm256_and_si256(_mm256_cmpeq_epi32(i0, _mm256_set1_epi32(i)),
                             _mm256_cmpeq_epi32(j0, _mm256_add_epi32(_mm256_set1_epi32(j), iota)));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(same)) == 0xff) {
            if (Prefetch)
                prefetch_window(fr, i, 0, j);
            const float *p = fr.src + static_cast<std::ptrdiff_t>(i - fr.first) * fr.ncols + j;
            cell.s[0] = _mm256_loadu_ps(p);
            cell.s[2] = _mm256_loadu_ps(p + 1);
            cell.s[1] = _mm256_loadu_ps(p + fr.ncols);
            cell.s[3] = _mm256_loadu_ps(p + fr.ncols + 1);
            return;
        }
    }
    const int ib = _mm256_extract_epi32(i0, 7), jb = _mm256_extract_epi32(j0, 7);
    const int ilo = i < ib ? i : ib, jlo = j < jb ? j : jb;
    const unsigned span = static_cast<unsigned>((i < ib ? ib : i) - ilo);
    if (span <= 3 && jlo <= fr.ncols - 9) {
        const __m256i irel = _mm256_sub_epi32(i0, _mm256_set1_epi32(ilo));
        const __m256i jrel = _mm256_sub_epi32(j0, _mm256_set1_epi32(jlo));
        const __m256i sv = _mm256_set1_epi32(static_cast<int>(span)), seven = _mm256_set1_epi32(7);
        const __m256i in =
            _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(irel, sv), sv),
                             _mm256_cmpeq_epi32(_mm256_max_epu32(jrel, seven), seven));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(in)) == 0xff) {
            if (Prefetch)
                prefetch_window(fr, ilo, span, jlo);
            const bool shuffle =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(jrel, iota))) != 0xff;
            /* rows ilo .. ilo + span + 1, all in the frame; a fifth row
             * that no lane reads repeats the fourth */
            __m256 left[5], right[5];
            window_row(fr, ilo, jlo, shuffle, jrel, left[0], right[0]);
            window_row(fr, ilo + 1, jlo, shuffle, jrel, left[1], right[1]);
            if (span >= 1)
                window_row(fr, ilo + 2, jlo, shuffle, jrel, left[2], right[2]);
            if (span >= 2) {
                window_row(fr, ilo + 3, jlo, shuffle, jrel, left[3], right[3]);
                left[4] = left[3];
                right[4] = right[3];
            }
            if (span == 3)
                window_row(fr, ilo + 4, jlo, shuffle, jrel, left[4], right[4]);
            window_taps(span, irel, left, right, cell);
            return;
        }
    }
    IC_TALLY(gathered, 8);
    const __m256i nc = _mm256_set1_epi32(fr.ncols);
    const __m256i idx = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_sub_epi32(i0, _mm256_set1_epi32(fr.first)), nc), j0);
    if (Prefetch) {
        prefetch_offset(fr, _mm_cvtsi128_si32(_mm256_castsi256_si128(idx)));
        prefetch_offset(fr, _mm256_extract_epi32(idx, 4));
    }
    const double *base = reinterpret_cast<const double *>(fr.src);
    V::pairs(base, idx, cell.s[0], cell.s[2]);
    V::pairs(base, _mm256_add_epi32(idx, nc), cell.s[1], cell.s[3]);
}

/* Whether every tap of all eight lanes lies in the frame: cell rows and
 * columns, as unsigned, at most inside_rows and inside_cols. */
IC_INLINE bool all_inside(const Frame &fr, __m256i i0, __m256i j0)
{
    if (!fr.has_inside)
        return false;
    const __m256i ri = _mm256_set1_epi32(static_cast<int>(fr.inside_rows));
    const __m256i rj = _mm256_set1_epi32(static_cast<int>(fr.inside_cols));
    const __m256i in = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(i0, ri), ri),
                                        _mm256_cmpeq_epi32(_mm256_max_epu32(j0, rj), rj));
    return _mm256_movemask_ps(_mm256_castsi256_ps(in)) == 0xff;
}

/*
 * prepare where some taps of the lanes lie in the frame and some outside,
 * or fewer than eight lanes are active: at the edges.  Out of line: it is
 * rare, and inlined into every loop beside prepare_inside it made the
 * fast paths' code half as large again (a sanitizer build of avx2.cpp
 * then took 2.2 GB and twice the time to compile).
 */
/* Which of the lanes' cell rows (r0, r1) and columns (c0, c1, active lanes
 * only) lie in the frame, and the fractions, cleared where none of a
 * coordinate's taps pass so that a NaN there cannot reach the weights
 * (fractions of such coordinates are never used). */
struct TapMasks {
    __m256i r0, r1, c0, c1;
};

IC_INLINE TapMasks tap_masks(const Frame &fr, int n, __m256 y, __m256 x, __m256 fy, __m256 fx,
                             __m256i i0, __m256i j0, Cell &cell)
{
    const __m256i act = active_lanes(n);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i i1 = _mm256_add_epi32(i0, one), j1 = _mm256_add_epi32(j0, one);
    const __m256i nr = _mm256_set1_epi32(fr.nrows), nc = _mm256_set1_epi32(fr.ncols);
    TapMasks t;
    t.r0 = in_range(i0, nr);
    t.r1 = in_range(i1, nr);
    t.c0 = _mm256_and_si256(in_range(j0, nc), act);
    t.c1 = _mm256_and_si256(in_range(j1, nc), act);
    cell.dy = _mm256_and_ps(_mm256_sub_ps(y, fy), _mm256_castsi256_ps(_mm256_or_si256(t.r0, t.r1)));
    cell.dx = _mm256_and_ps(_mm256_sub_ps(x, fx), _mm256_castsi256_ps(_mm256_or_si256(t.c0, t.c1)));
    return t;
}

template <class V, bool Prefetch>
__attribute__((noinline)) void prepare_edge(const Frame &fr, int n, const __m256 &y,
                                            const __m256 &x, const __m256 &fy, const __m256 &fx,
                                            const __m256i &i0, const __m256i &j0, Cell &cell)
{
    const TapMasks t = tap_masks(fr, n, y, x, fy, fx, i0, j0, cell);
    const __m256i r0 = t.r0, r1 = t.r1, c0 = t.c0, c1 = t.c1;
    const __m256i one = _mm256_set1_epi32(1), nc = _mm256_set1_epi32(fr.ncols);

    const __m256 zero = _mm256_set1_ps(-0.0f);
    const int i = _mm_cvtsi128_si32(_mm256_castsi256_si128(i0));
    const int j = _mm_cvtsi128_si32(_mm256_castsi256_si128(j0));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i same =
        _mm256_and_si256(_mm256_cmpeq_epi32(i0, _mm256_set1_epi32(i)),
                         _mm256_cmpeq_epi32(j0, _mm256_add_epi32(_mm256_set1_epi32(j), iota)));
    if (fr.plain && n == 8 && _mm256_movemask_ps(_mm256_castsi256_ps(same)) == 0xff && j >= 0 &&
        j <= fr.ncols - 9) {
        /* One row of cells over eight consecutive columns: plain loads.
         * Columns j .. j + 8 lie in the frame; rows are tested here. */
        if (Prefetch)
            prefetch_window(fr, i, 0, j);
        cell.s[0] = cell.s[1] = cell.s[2] = cell.s[3] = zero;
        if (i >= 0 && i <= fr.nrows - 1) {
            const float *p = fr.src + static_cast<std::ptrdiff_t>(i - fr.first) * fr.ncols + j;
            cell.s[0] = _mm256_loadu_ps(p);
            cell.s[2] = _mm256_loadu_ps(p + 1);
        }
        if (i >= -1 && i <= fr.nrows - 2) {
            const float *p =
                fr.src + static_cast<std::ptrdiff_t>(i + 1 - fr.first) * fr.ncols + j;
            cell.s[1] = _mm256_loadu_ps(p);
            cell.s[3] = _mm256_loadu_ps(p + 1);
        }
        return;
    }
    /* Samples.  Where the cells of all eight lanes lie in a window of at
     * most four rows by eight columns whose nine columns (the right
     * neighbours too) are inside the frame, each window row is loaded
     * twice (from its first column and one further), every lane picks its
     * column with a permute and its row with blends on the bits of its row
     * in the window.  The window rests on the cells of lanes 0 and 7 and is
     * checked against all eight.  Otherwise gathers under the tap masks.
     * Neither reads a pixel of a failing tap, and such a tap has the
     * sample -0. */
    const int ia = i, ib = _mm256_extract_epi32(i0, 7);
    const int ja = j, jb = _mm256_extract_epi32(j0, 7);
    const int ilo = ia < ib ? ia : ib, jlo = ja < jb ? ja : jb;
    /* unsigned: ilo may be -2^31 */
    const unsigned span = static_cast<unsigned>(ia < ib ? ib : ia) - static_cast<unsigned>(ilo);
    bool window = n == 8 && span <= 3 && jlo >= 0 && jlo <= fr.ncols - 9;
    __m256i irel = _mm256_setzero_si256(), jrel = _mm256_setzero_si256();
    if (window) {
        irel = _mm256_sub_epi32(i0, _mm256_set1_epi32(ilo));
        jrel = _mm256_sub_epi32(j0, _mm256_set1_epi32(jlo));
        const __m256i sv = _mm256_set1_epi32(static_cast<int>(span)), seven = _mm256_set1_epi32(7);
        const __m256i inside =
            _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(irel, sv), sv),
                             _mm256_cmpeq_epi32(_mm256_max_epu32(jrel, seven), seven));
        window = _mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xff;
    }
    const __m256i m1 = _mm256_and_si256(r0, c0), m2 = _mm256_and_si256(r1, c0);
    const __m256i m3 = _mm256_and_si256(r0, c1), m4 = _mm256_and_si256(r1, c1);
    if (window) {
        if (Prefetch)
            prefetch_window(fr, ilo, span, jlo);
        /* Row k of the window, from its first column (left) and the next
         * (right).  A row that the source window does not hold (outside
         * the frame, or one no tap reads) is read from its nearest row,
         * and the tap masks below clear what lanes took from it: a row an
         * in-frame tap reads is always held.  ilo + k cannot overflow: the
         * window spans at most four rows. */
        __m256 left[5], right[5];
        /* lanes on consecutive columns need no permute (Tilt_spectrum
         * always, Rotate mostly) */
        const bool shuffle =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(jrel, iota))) != 0xff;
        auto load = [&](int k) {
            int r = ilo + k;
            r = r < fr.lo ? fr.lo : r > fr.hi ? fr.hi : r;
            window_row(fr, r, jlo, shuffle, jrel, left[k], right[k]);
        };
        load(0);
        load(1);
        if (span >= 1)
            load(2);
        if (span >= 2) {
            load(3);
            load(4);
        }
        window_taps(span, irel, left, right, cell);
        /* every tap of every lane inside the frame: nothing to clear */
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(m1, m4))) != 0xff) {
            cell.s[0] = _mm256_blendv_ps(zero, cell.s[0], _mm256_castsi256_ps(m1));
            cell.s[1] = _mm256_blendv_ps(zero, cell.s[1], _mm256_castsi256_ps(m2));
            cell.s[2] = _mm256_blendv_ps(zero, cell.s[2], _mm256_castsi256_ps(m3));
            cell.s[3] = _mm256_blendv_ps(zero, cell.s[3], _mm256_castsi256_ps(m4));
        }
    } else if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(m1, m2), _mm256_or_si256(m3, m4)),
                                  _mm256_set1_epi32(-1))) {
        /* no tap of any lane in the frame */
        cell.s[0] = cell.s[1] = cell.s[2] = cell.s[3] = zero;
    } else {
        /* Offsets within the source window; those of lanes outside the
         * frame may wrap, and they are masked. */
        IC_TALLY(gathered, n);
        const __m256i idx = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_sub_epi32(i0, _mm256_set1_epi32(fr.first)), nc), j0);
        const __m256i down = _mm256_add_epi32(idx, nc);
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(m1, m4))) == 0xff) {
            /* Every tap of every lane in the frame: each lane's two pixels
             * of a row are adjacent, one 64-bit element of a gather; the
             * pairs are then parted by shuffles, which move bits only. */
            const double *base = reinterpret_cast<const double *>(fr.src);
            V::pairs(base, idx, cell.s[0], cell.s[2]);
            V::pairs(base, down, cell.s[1], cell.s[3]);
            return;
        }
        cell.s[0] = _mm256_mask_i32gather_ps(zero, fr.src, idx, _mm256_castsi256_ps(m1), 4);
        cell.s[1] = _mm256_mask_i32gather_ps(zero, fr.src, down, _mm256_castsi256_ps(m2), 4);
        cell.s[2] = _mm256_mask_i32gather_ps(zero, fr.src, _mm256_add_epi32(idx, one),
                                             _mm256_castsi256_ps(m3), 4);
        cell.s[3] = _mm256_mask_i32gather_ps(zero, fr.src, _mm256_add_epi32(down, one),
                                             _mm256_castsi256_ps(m4), 4);
    }
}

/* The cells of eight lanes at (y, x), n of them active; V gathers the
 * pairs (simd.h). */
template <class V, bool Prefetch>
IC_INLINE void prepare(const Frame &fr, int n, __m256 y, __m256 x, Cell &cell)
{
    const __m256 fy = _mm256_floor_ps(y), fx = _mm256_floor_ps(x);
    const __m256i i0 = _mm256_cvttps_epi32(fy), j0 = _mm256_cvttps_epi32(fx);
    if (n == 8 && all_inside(fr, i0, j0)) {
        prepare_inside<V, Prefetch>(fr, y, x, fy, fx, i0, j0, cell);
        return;
    }
    const TapMasks t = tap_masks(fr, n, y, x, fy, fx, i0, j0, cell);
    const __m256i any = _mm256_and_si256(_mm256_or_si256(t.r0, t.r1), _mm256_or_si256(t.c0, t.c1));
    if (_mm256_testz_si256(any, any)) {
        /* no tap of any lane in the frame, as for most of a frame scaled
         * down or turned: every sample -0, inline */
        cell.s[0] = cell.s[1] = cell.s[2] = cell.s[3] = _mm256_set1_ps(-0.0f);
        return;
    }
    /* a copy, so that the caller's cells need no address of their own
     * and can stay in registers */
    Cell edge;
    prepare_edge<V, Prefetch>(fr, n, y, x, fy, fx, i0, j0, edge);
    cell = edge;
}

} // namespace

#endif
