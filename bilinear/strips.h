/*
 * Tilt_spectrum down strips of columns.  Columns are never mixed, and from
 * one output row to the next a column's source position moves down by one
 * row: y = single(r + (c - pivot) t), so the cell row floor(y) steps with
 * r wherever the rounding of y leaves the cell's offset from r as it was.
 * (The offset changes only where the fraction of (c - pivot) t lies within
 * half a unit of y's last place below a whole number, rows apart.)  So
 * where the cells of eight lanes lie inside the frame, the upper taps of a
 * row are the lower taps of the row above, and each output row reads one
 * new row of cells: each lane's own source row, picked from the few rows
 * the lanes span by blends on their offsets, which stay as they are down
 * the strip.  At 15 degrees eight lanes span three source rows; the row
 * walk (loads.h) reads four rows from two columns and blends twelve times
 * for each group of eight, where a strip reads three and blends four.
 *
 * The samples are the bits of the same pixels, moved, and the fractions
 * the same subtraction, so every result is the row walk's.  A group whose
 * lanes leave the pattern (cells past an edge of the frame, spread over
 * more than four rows, or not all one row further down) takes prepare,
 * and its strip starts again where the pattern allows.
 */
#ifndef IMAGECUBE_BILINEAR_STRIPS_H
#define IMAGECUBE_BILINEAR_STRIPS_H

#include <cstddef>

#include "lanes.h"

namespace {

/* One group's strip at the last output row walked: the lanes' cell rows
 * i0, the smallest ilo and span = the largest - ilo (at most 3); deeper[k],
 * as blend masks, the lanes whose cell row is beyond ilo + k; the lower
 * taps of that row (columns c and c + 1), the next row's upper taps. */
struct Strip {
    bool live;
    int ilo, span;
    __m256i i0;
    __m256 deeper[3];
    __m256 lower, lower_right;
};

/* Lane l from row i + (its cell row - ilo), where p points to row i at the
 * lanes' first column: row p and the span rows below it, blended. */
IC_INLINE __m256 strip_pick(const float *p, std::ptrdiff_t ncols, const Strip &s)
{
    __m256 v = _mm256_loadu_ps(p);
    if (s.span >= 1)
        v = _mm256_blendv_ps(v, _mm256_loadu_ps(p + ncols), s.deeper[0]);
    if (s.span >= 2)
        v = _mm256_blendv_ps(v, _mm256_loadu_ps(p + 2 * ncols), s.deeper[1]);
    if (s.span >= 3)
        v = _mm256_blendv_ps(v, _mm256_loadu_ps(p + 3 * ncols), s.deeper[2]);
    return v;
}

/* Starts a strip at the cell rows i0 of eight lanes on columns c .. c + 7:
 * where every cell lies inside the frame with its right neighbour (columns
 * c .. c + 8, rows ilo .. ilo + span + 1) and the lanes span at most four
 * rows.  Then the samples of the cell are those rows' pixels, which the
 * source window holds (they lie between rows that in-frame taps read). */
IC_INLINE bool start_strip(const Frame &fr, int c, __m256i i0, Strip &s, Cell &cell)
{
    const int a = _mm_cvtsi128_si32(_mm256_castsi256_si128(i0)), b = _mm256_extract_epi32(i0, 7);
    const int ilo = a < b ? a : b;
    /* unsigned: ilo may be -2^31 */
    const unsigned span = static_cast<unsigned>(a < b ? b : a) - static_cast<unsigned>(ilo);
    if (c > fr.ncols - 9 || span > 3 || ilo < 0 || ilo > fr.nrows - 2 - static_cast<int>(span))
        return false;
    const __m256i off = _mm256_sub_epi32(i0, _mm256_set1_epi32(ilo));
    const __m256i sv = _mm256_set1_epi32(static_cast<int>(span));
    if (_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(off, sv), sv))) != 0xff)
        return false;
    s.live = true;
    s.ilo = ilo;
    s.span = static_cast<int>(span);
    s.i0 = i0;
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k)
        s.deeper[k] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(off, _mm256_set1_epi32(k)));
    prefetch_window(fr, ilo, span, c);
    const std::ptrdiff_t n = fr.ncols;
    const float *p = fr.src + static_cast<std::ptrdiff_t>(ilo - fr.first) * n + c;
    cell.s[0] = strip_pick(p, n, s);
    cell.s[2] = strip_pick(p + 1, n, s);
    s.lower = strip_pick(p + n, n, s);
    s.lower_right = strip_pick(p + n + 1, n, s);
    cell.s[1] = s.lower;
    cell.s[3] = s.lower_right;
    return true;
}

/* Moves the live strip s one output row down where every lane's cell row
 * i0 is one below the last and the lanes' lower cells stay inside the
 * frame: the upper taps of the cell are the last row's lower ones, and the
 * lower ones come from the row below them. */
IC_INLINE bool step_strip(const Frame &fr, int c, __m256i i0, Strip &s, Cell &cell)
{
    const __m256i next = _mm256_add_epi32(s.i0, _mm256_set1_epi32(1));
    if (!s.live || _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(i0, next))) != 0xff ||
        s.ilo >= fr.nrows - 2 - s.span)
        return false;
    s.ilo += 1;
    s.i0 = next;
    prefetch_window(fr, s.ilo, static_cast<unsigned>(s.span), c);
    const std::ptrdiff_t n = fr.ncols;
    const float *p = fr.src + static_cast<std::ptrdiff_t>(s.ilo + 1 - fr.first) * n + c;
    cell.s[0] = s.lower;
    cell.s[2] = s.lower_right;
    s.lower = strip_pick(p, n, s);
    s.lower_right = strip_pick(p + 1, n, s);
    cell.s[1] = s.lower;
    cell.s[3] = s.lower_right;
    return true;
}

/* The cell of eight lanes at (y, x) on columns c .. c + 7, one output row
 * below the strip's last: from the strip moved down a row, else from a
 * strip started here, else from prepare. */
template <class V>
IC_INLINE void strip_cell(const Frame &fr, int c, __m256 y, __m256 x, Strip &s, Cell &cell)
{
    const __m256 fy = _mm256_floor_ps(y);
    const __m256i i0 = _mm256_cvttps_epi32(fy);
    if (step_strip(fr, c, i0, s, cell) || start_strip(fr, c, i0, s, cell)) {
        cell.dy = _mm256_sub_ps(y, fy);
        cell.dx = _mm256_setzero_ps(); /* x = c, whole: x - floor(x) = +0 */
        return;
    }
    s.live = false;
    prepare<V, true>(fr, 8, y, x, cell);
}

/* Output row r, columns c .. c + 8G - 1, one row below the strips s. */
template <class V, int G, bool Near>
IC_INLINE void strip_row(const Frame &fr, int r, int c, float pivot, float t, double e, Strip *s)
{
    const TiltPos<V, Near> pos{r, pivot, t, e};
    __m256 y[G], x[G];
    Cell cell[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        pos(c + 8 * g, 8, y[g], x[g]);
        strip_cell<V>(fr, c + 8 * g, y[g], x[g], s[g], cell[g]);
    }
    __m256 res[G];
    int good[G];
    cell_results<V, G>(cell, res, good);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        finish(fr, r, c + 8 * g, 8, y[g], x[g], res[g], good[g]);
}

/* How many output rows a block of strips walks down before the next block
 * to its right. */
#ifndef IC_STRIP_ROWS
#define IC_STRIP_ROWS 16
#endif
const int kStripRows = IC_STRIP_ROWS;

template <class V, int G>
IC_INLINE void tilt_lanes(const icbl::Plane &p, float pivot, float t, int r1)
{
    const double dmax = widest(p.ncols, pivot);
    const Frame fr = frame(p, t, 1, 0);
    const int ncols = p.ncols, tail = ncols - ncols % (8 * G);
    for (int r = p.r0; r<r1; r = r1 - r> kStripRows ? r + kStripRows : r1) {
        const int m = r1 - r < kStripRows ? r1 - r : kStripRows;
        for (int c = 0; c < tail; c += 8 * G) {
            Strip s[G] = {}; /* none live */
            for (int k = 0; k < m; ++k) {
                double e;
                if (row_bound(t, dmax, r + k, e))
                    strip_row<V, G, true>(fr, r + k, c, pivot, t, e, s);
                else
                    strip_row<V, G, false>(fr, r + k, c, pivot, t, 0, s);
            }
        }
        if (tail == ncols)
            continue;
        /* the columns past the last block, row by row */
        for (int k = 0; k < m; ++k) {
            double e;
            if (row_bound(t, dmax, r + k, e))
                row<V, 1>(fr, r + k, TiltPos<V, true>{r + k, pivot, t, e}, tail);
            else
                row<V, 1>(fr, r + k, TiltPos<V, false>{r + k, pivot, t, 0}, tail);
        }
    }
}

} // namespace

#endif
