/*
 * The loops of the fast paths, shared by both: groups of eight output
 * elements of a row (of a column, for Rotate near a quarter turn), G groups
 * at a time, each group's taps in V::K parts of V::N lanes (simd.h), with
 * the bits of the reference for every input.  The lanes a certificate
 * leaves open are handed to the reference's own sampler (hand_back), out of
 * line.  Then the drivers of the exports, templates instantiated by avx2.cpp
 * and avx512.cpp.
 */
#ifndef IMAGECUBE_BILINEAR_LANES_H
#define IMAGECUBE_BILINEAR_LANES_H

#include <cmath>
#include <cstddef>

#include "kernels.h"
#include "loads.h"
#include "positions.h"
#include "simd.h"
#include "taps.h"

namespace {

/* Bits of the lanes whose result is NaN: such a result is the reference's,
 * its payload depends on how the x87 unit combines the operands. */
IC_INLINE int nan_lanes(__m256 res) { return _mm256_movemask_ps(_mm256_cmp_ps(res, res, _CMP_UNORD_Q)); }

/* Hands the lanes in redo, k of them at element (r + k dr, c + k dc), to the
 * reference; y and x are the lanes' coordinates, res what they gave here.
 * Rare, and out of line: inlined into every loop it cost Translate 5%. */
__attribute__((noinline, cold)) void hand_back(const Frame &fr, int r, int c, int dr, int dc,
                                               int redo, __m256 y, __m256 x, __m256 res)
{
#if defined(IC_COUNT_HANDBACKS)
    const int nan = nan_lanes(res) & redo;
    const int zero =
        _mm256_movemask_ps(_mm256_cmp_ps(res, _mm256_setzero_ps(), _CMP_EQ_OQ)) & redo & ~nan;
    IC_TALLY(nan, __builtin_popcount(static_cast<unsigned>(nan)));
    IC_TALLY(sign, __builtin_popcount(static_cast<unsigned>(zero)));
    IC_TALLY(tie, __builtin_popcount(static_cast<unsigned>(redo & ~nan & ~zero)));
#else
    (void)res;
#endif
    alignas(32) float ya[8], xa[8];
    _mm256_store_ps(ya, y);
    _mm256_store_ps(xa, x);
    for (int k = 0; k < 8; ++k)
        if (redo & (1 << k))
            icbl::bilinear_sample(*fr.plane, r + k * dr, c + k * dc, ya[k], xa[k]);
}

/* Stores the n results of eight lanes at element (r, c) and hands the lanes
 * the certificates left open (not in good) to the reference. */
IC_INLINE void finish(const Frame &fr, int r, int c, int n, __m256 y, __m256 x, __m256 res,
                      int good)
{
    float *o = fr.out_row(r) + c;
    if (n == 8)
        _mm256_storeu_ps(o, res);
    else
        _mm256_maskstore_ps(o, active_lanes(n), res);
    const int redo = ((1 << n) - 1) & ~(good & ~nan_lanes(res));
    IC_TALLY(elements, n);
    if (redo != 0)
        hand_back(fr, r, c, 0, 1, redo, y, x, res);
}

/* The results of the G groups of cells, and in good the lanes whose result
 * the certificates settled (a NaN still needs the reference, finish).
 * exact: every weight is short (short_weights), so that exact_taps
 * applies; column_whole: dx = 0 in every lane. */
template <class V, int G>
IC_INLINE void cell_taps(const Cell *cell, bool column_whole, bool exact, __m256 *out, int *good)
{
    constexpr int K = V::K, H = G * V::K;
    typename V::F dy[H], dx[H], s[H][4], res[H];
    typename V::M ok[H];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 2
        for (int k = 0; k < K; ++k) {
            dy[g * K + k] = V::part(cell[g].dy, k);
            dx[g * K + k] = V::part(cell[g].dx, k);
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
                s[g * K + k][t] = V::part(cell[g].s[t], k);
        }
#if defined(IC_TIMING_NO_TESTS)
    exact = false;
#endif
    if (column_whole) {
        if (exact)
            exact_taps<V, H, true>(dy, dx, s, res, ok);
        else
            taps<V, H, true>(dy, dx, s, res, ok);
    } else if (exact) {
        exact_taps<V, H, false>(dy, dx, s, res, ok);
    } else {
        taps<V, H, false>(dy, dx, s, res, ok);
    }
    constexpr int full = (1 << V::N) - 1;
    typename V::M all_ok = ok[0];
#pragma GCC unroll 8
    for (int h = 1; h < H; ++h)
        all_ok = V::both(all_ok, ok[h]);
    if (V::bits(all_ok) != full) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h)
            if (V::bits(ok[h]) != full) {
                IC_TALLY(second, V::N);
                if (column_whole)
                    second_look<V, true>(dy[h], dx[h], s[h], res[h], ok[h]);
                else
                    second_look<V, false>(dy[h], dx[h], s[h], res[h], ok[h]);
            }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        out[g] = V::join(res + g * K);
        int b = 0;
#pragma GCC unroll 2
        for (int k = 0; k < K; ++k)
            b |= V::bits(ok[g * K + k]) << (k * V::N);
        good[g] = b;
    }
}

/* The results of G groups of cells, with exact_taps where every weight is
 * short (cell_taps). */
template <class V, int G> IC_INLINE void cell_results(const Cell *cell, __m256 *out, int *good)
{
    __m256 whole = _mm256_cmp_ps(cell[0].dx, _mm256_setzero_ps(), _CMP_EQ_OQ);
#pragma GCC unroll 4
    for (int g = 1; g < G; ++g)
        whole = _mm256_and_ps(whole, _mm256_cmp_ps(cell[g].dx, _mm256_setzero_ps(), _CMP_EQ_OQ));
    const bool column_whole = _mm256_movemask_ps(whole) == 0xff;
    bool exact = true;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        exact = exact && short_weights(cell[g].dy, cell[g].dx, column_whole, cell[g].s);
    cell_taps<V, G>(cell, column_whole, exact, out, good);
}

/* The results of G groups of eight lanes with coordinates y[g], x[g], n[g]
 * of them active (cell_results). */
template <class V, int G, bool Prefetch>
IC_INLINE void sample_lanes(const Frame &fr, const int *n, const __m256 *y, const __m256 *x,
                            __m256 *out, int *good)
{
    Cell cell[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        prepare<V, Prefetch>(fr, n[g], y[g], x[g], cell[g]);
    cell_results<V, G>(cell, out, good);
}

/* Output elements (r, c + 8g + k), k < n[g], for G groups of eight lanes
 * with coordinates y[g], x[g]. */
template <class V, int G, bool Prefetch>
IC_INLINE void sample(const Frame &fr, int r, int c, const int *n, const __m256 *y, const __m256 *x)
{
    __m256 res[G];
    int ok[G];
    sample_lanes<V, G, Prefetch>(fr, n, y, x, res, ok);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        finish(fr, r, c + 8 * g, n[g], y[g], x[g], res[g], ok[g]);
}

/* One output row from column c on: pos(c, n, y, x) gives the coordinates of
 * the eight lanes from column c, n of them active.  G groups at a time, one
 * at the end. */
template <class V, int G, class Pos>
IC_INLINE void row(const Frame &fr, int r, const Pos &pos, int c = 0)
{
    const int ncols = fr.ncols;
    for (; ncols - c >= 8 * G; c += 8 * G) {
        int n[G];
        __m256 y[G], x[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            n[g] = 8;
            pos(c + 8 * g, 8, y[g], x[g]);
        }
        sample<V, G, true>(fr, r, c, n, y, x);
    }
    for (; c < ncols; c = (ncols - c > 8) ? c + 8 : ncols) {
        const int n[1] = {ncols - c < 8 ? ncols - c : 8};
        __m256 y[1], x[1];
        pos(c, n[0], y[0], x[0]);
        sample<V, 1, true>(fr, r, c, n, y, x);
    }
}

/*
 * Translate and Scale: the row coordinate is the same along a row, the
 * column coordinates the same in every row.  So whatever depends on one
 * of them alone is found once: per row the cell row, its fraction and
 * which of its two rows lie in the frame; per group of eight columns, once
 * for a band of rows, the cell columns, their fractions and how a row's
 * samples load (SharedColumns).  What is left per element is the loads and
 * the taps.  The values are prepare's, lane by lane: the same cells,
 * fractions (cleared where no tap of theirs passes) and samples (-0 for a
 * tap outside the frame), and the same choice of exact_taps, which needs
 * the same short weights (short_weights, its tests split into the row's
 * and the columns' halves).
 */
struct SharedRow {
    __m256 y, dy;            /* dy cleared where neither row is in the frame */
    const float *p0, *p1;    /* the cell's two rows, null outside the frame */
    bool dy15, dy18, dy29;   /* dy a multiple of 2^-15, 2^-18, 2^-29 */
};

IC_INLINE SharedRow shared_row(const Frame &fr, float y)
{
    SharedRow row;
    row.y = _mm256_set1_ps(y);
    const __m256 fy = _mm256_floor_ps(row.y);
    const int i = _mm_cvtsi128_si32(_mm256_castsi256_si128(_mm256_cvttps_epi32(fy)));
    const bool in0 = i >= 0 && i <= fr.nrows - 1, in1 = i >= -1 && i <= fr.nrows - 2;
    row.p0 = in0 ? fr.src + static_cast<std::ptrdiff_t>(i - fr.first) * fr.ncols : nullptr;
    row.p1 = in1 ? fr.src + static_cast<std::ptrdiff_t>(i + 1 - fr.first) * fr.ncols : nullptr;
    row.dy = in0 || in1 ? _mm256_sub_ps(row.y, fy) : _mm256_setzero_ps();
    row.dy15 = _mm256_movemask_ps(multiple_of(row.dy, 0x1p15f)) == 0xff;
    row.dy18 = _mm256_movemask_ps(multiple_of(row.dy, 0x1p18f)) == 0xff;
    row.dy29 = _mm256_movemask_ps(multiple_of(row.dy, 0x1p29f)) == 0xff;
    return row;
}

/* Eight lanes' columns: all eight active, every cell column and its right
 * neighbour in the frame within 8 parts + 1 columns from jlo, parts 1, 2
 * or 4 (loadable where parts > 0); the lanes' columns from jlo, jrel,
 * picked by a permute where they are not 0 .. 7 (shuffle), from one of
 * the parts by blends on bits 3 and 4 of jrel (b3, b4).  A factor below 1
 * in magnitude spreads eight lanes over more than nine columns: two parts
 * take factors down to about 1/2, four down to 1/4, with loads, permutes
 * and blends, which move bits only, where gathers measured slower. */
struct SharedColumns {
    __m256 x, dx;
    __m256i jrel;
    __m256 b3, b4;
    int jlo, parts;
    bool shuffle;
};

IC_INLINE SharedColumns shared_columns(const Frame &fr, __m256 x)
{
    SharedColumns col;
    col.x = x;
    const __m256 fx = _mm256_floor_ps(x);
    const __m256i j0 = _mm256_cvttps_epi32(fx);
    col.dx = _mm256_sub_ps(x, fx);
    const int ja = _mm_cvtsi128_si32(_mm256_castsi256_si128(j0)), jb = _mm256_extract_epi32(j0, 7);
    col.jlo = ja < jb ? ja : jb;
    col.jrel = _mm256_sub_epi32(j0, _mm256_set1_epi32(col.jlo));
    /* unsigned: jlo may be -2^31 */
    const unsigned span = static_cast<unsigned>(ja < jb ? jb : ja) - static_cast<unsigned>(col.jlo);
    const int parts = span <= 7 ? 1 : span <= 15 ? 2 : span <= 31 ? 4 : 0;
    const __m256i last = _mm256_set1_epi32(8 * parts - 1);
    const bool inside = _mm256_movemask_ps(_mm256_castsi256_ps(
                            _mm256_cmpeq_epi32(_mm256_max_epu32(col.jrel, last), last))) == 0xff;
    col.parts = parts > 0 && inside && col.jlo >= 0 && col.jlo <= fr.ncols - 1 - 8 * parts ? parts
                                                                                          : 0;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    col.shuffle =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(col.jrel, iota))) != 0xff;
    col.b3 = _mm256_castsi256_ps(_mm256_slli_epi32(col.jrel, 28));
    col.b4 = _mm256_castsi256_ps(_mm256_slli_epi32(col.jrel, 27));
    return col;
}

/* Eight samples of row p at the columns col from column q on: q = jlo for
 * the left pixels, jlo + 1 for the right ones.  Wide: some group of the
 * block has more than one part. */
template <bool Wide> IC_INLINE __m256 shared_pick(const float *p, const SharedColumns &col)
{
    if (!Wide || col.parts == 1) {
        const __m256 v = _mm256_loadu_ps(p);
        return col.shuffle ? _mm256_permutevar8x32_ps(v, col.jrel) : v;
    }
    /* permutevar8x32 takes bits 0 .. 2 of each index */
    const __m256 a = _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(p), col.jrel),
                                      _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 8), col.jrel),
                                      col.b3);
    if (col.parts == 2)
        return a;
    const __m256 b = _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 16), col.jrel),
                                      _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 24), col.jrel),
                                      col.b3);
    return _mm256_blendv_ps(a, b, col.b4);
}

/* The samples of one row of cells at the columns col: row p (null: -0). */
template <bool Wide>
IC_INLINE void shared_samples(const float *p, const SharedColumns &col, __m256 &left, __m256 &right)
{
    if (p == nullptr) {
        left = right = _mm256_set1_ps(-0.0f);
        return;
    }
    left = shared_pick<Wide>(p + col.jlo, col);
    right = shared_pick<Wide>(p + col.jlo + 1, col);
}

/* Element row r, columns c .. c + 8G - 1, all of them loadable. */
template <class V, int G, bool Wide>
IC_INLINE void shared_block(const Frame &fr, int r, int c, const SharedRow &row,
                            const SharedColumns *col, bool column_whole, bool dx14, bool dx18)
{
    Cell cell[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        cell[g].dy = row.dy;
        cell[g].dx = col[g].dx;
        shared_samples<Wide>(row.p0, col[g], cell[g].s[0], cell[g].s[2]);
        shared_samples<Wide>(row.p1, col[g], cell[g].s[1], cell[g].s[3]);
    }
    bool exact = column_whole ? row.dy29 : row.dy15 && dx14;
    if (!exact && row.dy18 && dx18) {
        /* short_weights' last test: samples whole numbers below 2^16 */
        exact = true;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
            exact = exact && short_weights(cell[g].dy, cell[g].dx, false, cell[g].s);
    }
    __m256 res[G];
    int good[G];
    cell_taps<V, G>(cell, column_whole, exact, res, good);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        finish(fr, r, c + 8 * g, 8, row.y, col[g].x, res[g], good[g]);
}

/* The most rows of a band that share their column quantities
 * (rows_shared): sixteen where every group loads plainly or by permutes
 * (Translate; Scale by factors from 1/4 in magnitude), which measured
 * 10-15% faster than four; four where the samples are gathered (Scale
 * below 1/4), whose rows reach further apart.  Loaded in parts, Scale by
 * 1/2 took 10.7 ms where gathers took 13.6 (AVX2, 4 x 1024 x 1024). */
const int kBand = 16, kGatheredBand = 4;

/* Rows r .. r + m - 1 (m <= kBand) of an export whose row coordinate ys[k] is
 * the same along each row and whose column coordinates do not depend on
 * the row: pos forms those once for all m rows.  Parts: whether columns
 * loaded in more than one part are taken (Scale); elsewhere (Translate,
 * whose lanes lie one column apart) such a rare group takes the
 * per-element code, and the loop is compiled once. */
template <class V, int G, bool Parts, class Pos>
IC_INLINE void rows_shared(const Frame &fr, int r, int m, const float *ys, const Pos &pos)
{
    const int ncols = fr.ncols;
    SharedRow rows[kBand];
    for (int k = 0; k < m; ++k)
        rows[k] = shared_row(fr, ys[k]);
    int c = 0;
    for (; ncols - c >= 8 * G; c += 8 * G) {
        int n[G];
        __m256 y[G], x[G];
        SharedColumns col[G];
        bool loadable = true, wide = false;
        __m256 whole = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        __m256 d14 = whole, d18 = whole;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            n[g] = 8;
            pos(c + 8 * g, 8, y[g], x[g]);
            col[g] = shared_columns(fr, x[g]);
            loadable = loadable && col[g].parts > 0 && (Parts || col[g].parts == 1);
            wide = wide || col[g].parts > 1;
            whole = _mm256_and_ps(whole, _mm256_cmp_ps(col[g].dx, _mm256_setzero_ps(), _CMP_EQ_OQ));
            d14 = _mm256_and_ps(d14, multiple_of(col[g].dx, 0x1p14f));
            d18 = _mm256_and_ps(d18, multiple_of(col[g].dx, 0x1p18f));
        }
        if (loadable) {
            const bool column_whole = _mm256_movemask_ps(whole) == 0xff;
            const bool dx14 = _mm256_movemask_ps(d14) == 0xff;
            const bool dx18 = _mm256_movemask_ps(d18) == 0xff;
            if (Parts && wide)
                for (int k = 0; k < m; ++k)
                    shared_block<V, G, true>(fr, r + k, c, rows[k], col, column_whole, dx14, dx18);
            else
                for (int k = 0; k < m; ++k)
                    shared_block<V, G, false>(fr, r + k, c, rows[k], col, column_whole, dx14, dx18);
            continue;
        }
        for (int k = 0; k < m; ++k) {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g)
                y[g] = _mm256_set1_ps(ys[k]);
            sample<V, G, false>(fr, r + k, c, n, y, x);
        }
    }
    for (; c < ncols; c = (ncols - c > 8) ? c + 8 : ncols) {
        const int n[1] = {ncols - c < 8 ? ncols - c : 8};
        __m256 y[1], x[1];
        pos(c, n[0], y[0], x[0]);
        for (int k = 0; k < m; ++k) {
            y[0] = _mm256_set1_ps(ys[k]);
            sample<V, 1, false>(fr, r + k, c, n, y, x);
        }
    }
}

/* v[q] becomes the vector of element q of each of the eight vectors. */
IC_INLINE void transpose8(__m256 *v)
{
    __m256 t[8], u[8];
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) {
        t[q] = _mm256_unpacklo_ps(v[q], v[q + 1]);
        t[q + 1] = _mm256_unpackhi_ps(v[q], v[q + 1]);
    }
#pragma GCC unroll 2
    for (int q = 0; q < 8; q += 4) {
        u[q] = _mm256_shuffle_ps(t[q], t[q + 2], 0x44);
        u[q + 1] = _mm256_shuffle_ps(t[q], t[q + 2], 0xee);
        u[q + 2] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0x44);
        u[q + 3] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0xee);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        v[q] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x20);
        v[q + 4] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x31);
    }
}


/*
 * Rotate by an angle within 30 degrees of a quarter turn (|cos t| <= 1/2).
 * Along an output row the source position then crosses a frame row at
 * nearly every column, and eight lanes along a row need gathers (90
 * degrees took 1.4 times as long as 17); down an output column it moves
 * along a frame row instead.  So there the lanes run down columns: a block
 * of eight output rows is sampled column by column, and each eight columns
 * are turned into eight row pieces (a transpose, bits moved, not computed)
 * and stored before the lanes the certificates left open go to the
 * reference (RotateColumnPos).  Nearer 45 degrees both ways gather, and
 * along rows measured faster.
 *
 * Rows r .. r + m - 1 (m <= 8), lanes down the columns (up them where up:
 * lane k then has row r + m - 1 - k).
 */
template <class V, class Pos>
IC_INLINE void columns(const Frame &fr, int r, int m, bool up, const Pos &pos)
{
    const int ncols = fr.ncols;
    for (int c = 0; c < ncols; c += 8) {
        const int w = ncols - c < 8 ? ncols - c : 8;
        __m256 res[8];
        int ok[8];
        int q = 0;
        for (; w - q >= 2; q += 2) {
            const int n[2] = {m, m};
            __m256 y[2], x[2];
            pos(c + q, m, y[0], x[0]);
            pos(c + q + 1, m, y[1], x[1]);
            sample_lanes<V, 2, true>(fr, n, y, x, res + q, ok + q);
        }
        if (q < w) {
            const int n[1] = {m};
            __m256 y[1], x[1];
            pos(c + q, m, y[0], x[0]);
            sample_lanes<V, 1, true>(fr, n, y, x, res + q, ok + q);
        }
        __m256 rows[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            rows[k] = res[k];
        transpose8(rows);
        const __m256i cols = active_lanes(w);
        for (int k = 0; k < m; ++k) {
            const int rk = up ? r + m - 1 - k : r + k;
            float *o = fr.out_row(rk) + c;
            if (w == 8)
                _mm256_storeu_ps(o, rows[k]);
            else
                _mm256_maskstore_ps(o, cols, rows[k]);
        }
        IC_TALLY(elements, m * w);
        for (q = 0; q < w; ++q) {
            const int redo = ((1 << m) - 1) & ~(ok[q] & ~nan_lanes(res[q]));
            if (redo != 0) {
                __m256 y, x;
                pos(c + q, m, y, x);
                hand_back(fr, up ? r + m - 1 : r, c + q, up ? -1 : 1, 0, redo, y, x, res[q]);
            }
        }
    }
}

/* slope: how far the row coordinate moves from one column to the next;
 * dyr and dxr, how far the source position moves from one group of lanes
 * to the one sampled a row later (or a column, in Rotate's columns), for
 * the prefetches.  Only for a cube with at least one element. */
Frame frame(const icbl::Plane &p, double slope, double dyr = 0, double dxr = 0)
{
    slope = slope < 0 ? -slope : slope;
    const bool plain = 7 * slope <= 1;
    const bool has_inside = p.nrows >= 2 && p.ncols >= 2;
    Frame fr = {&p,    p.out, p.r0, p.src, p.first, p.lo(), p.hi() - 1, p.nrows, p.ncols, plain,
                true,  0,     0,    has_inside,
                has_inside ? static_cast<unsigned>(p.nrows - 2) : 0u,
                has_inside ? static_cast<unsigned>(p.ncols - 2) : 0u};
    /* a distance for the prefetcher, not a value of the result; |dyr| and
     * |dxr| are at most 1, and a NaN (from a NaN angle) leaves them 0 */
    if (dyr >= -1 && dyr <= 1 && dxr >= -1 && dxr <= 1) {
        fr.lead_down = dyr >= 0;
        fr.ahead_rows = static_cast<int>(kAhead * dyr + (dyr < 0 ? -0.5 : 0.5));
        fr.ahead_cols = static_cast<int>(kAhead * dxr + (dxr < 0 ? -0.5 : 0.5));
    }
    return fr;
}


/* Three of the drivers (kernels.h), on lanes of type V, G groups in flight;
 * Tilt_spectrum's walks strips (strips.h). */

template <class V, int G> IC_INLINE void translate_lanes(const icbl::Plane &p, const float *shift, int r1)
{
    const Frame fr = frame(p, 0);
    for (int r = p.r0; r < r1; r = r1 - r > kBand ? r + kBand : r1) {
        const int m = r1 - r < kBand ? r1 - r : kBand;
        float ys[kBand];
        for (int k = 0; k < m; ++k)
            ys[k] = icbl::translate_coord(r + k, shift[0]);
        rows_shared<V, G, false>(fr, r, m, ys, TranslatePos<V>{0, shift[1]});
    }
}

template <class V, int G>
IC_INLINE void rotate_lanes(const icbl::Plane &p, const float *center, double ct, double st, int r1)
{
    const float c0 = center[0], c1 = center[1];
    if (std::fabs(ct) <= 0.5) { /* see columns(); NaN is not */
        /* Down a column the source position steps by (cos t, -sin t): up
         * the column where that goes left, so that eight lanes can take
         * plain loads from one row. */
        const bool up = st > 0;
        /* columns step by (sin t, cos t) */
        const Frame fr = frame(p, ct, st, ct);
        for (int r = p.r0; r < r1; r += 8) {
            const int m = r1 - r < 8 ? r1 - r : 8;
            icbl::RotateRow rows[8];
            for (int k = 0; k < 8; ++k) {
                const int l = k < m ? k : m - 1;
                rows[k] = icbl::rotate_row(up ? r + m - 1 - l : r + l, ct, st, c0, c1);
            }
            columns<V>(fr, r, m, up, RotateColumnPos<V>(ct, st, c1, rows));
        }
        return;
    }
    const double dmax = widest(p.ncols, c1);
    const Frame fr = frame(p, st, ct, -st);
    for (int r = p.r0; r < r1; ++r) {
        const icbl::RotateRow rw = icbl::rotate_row(r, ct, st, c0, c1);
        double ey, ex;
        const bool near_y = row_bound(st, dmax, static_cast<double>(rw.a), ey);
        const bool near_x = row_bound(ct, dmax, static_cast<double>(rw.b), ex);
        if (near_y && near_x)
            row<V, G>(fr, r, RotatePos<V, true>{ct, st, c1, rw, ey, ex});
        else
            row<V, G>(fr, r, RotatePos<V, false>{ct, st, c1, rw, 0, 0});
    }
}

template <class V, int G>
IC_INLINE void scale_lanes(const icbl::Plane &p, const float *center, float factor, int r1)
{
    const float c0 = center[0], c1 = center[1];
    const double rf = 1.0 / static_cast<double>(factor);
    const Frame fr = frame(p, 0);
    /* |factor| >= 1/4: lanes at most four columns apart, loaded in parts
     * (SharedColumns; NaN: no matter) */
    const int band = factor >= 0.25f || factor <= -0.25f ? kBand : kGatheredBand;
    for (int r = p.r0; r < r1; r = r1 - r > band ? r + band : r1) {
        const int m = r1 - r < band ? r1 - r : band;
        float ys[kBand];
        for (int k = 0; k < m; ++k)
            ys[k] = icbl::scale_coord(r + k, c0, factor);
        rows_shared<V, G, true>(fr, r, m, ys, ScalePos<V>{0, c1, factor, rf});
    }
}

} // namespace

#endif
