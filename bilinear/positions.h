/*
 * The source positions of the four exports on the fast paths: each
 * coordinate formed in double precision with a bound E on its error, and
 * rounded to single where the bound settles it (settle); a lane it leaves
 * open takes the reference's formula (kernels.h).  Generic in the lane type
 * V (simd.h); a group is eight lanes, V::K parts of V::N.
 *
 * A coordinate that is NaN or at least 2^32 in magnitude is replaced by
 * 2^32: in either path its cell index is then -2^31, no tap passes, and the
 * element is +0 whatever the value was.  Rotate and Tilt_spectrum skip that
 * test on a row whose bound shows that no coordinate of it can be either,
 * and use one bound for the row (row_bound).
 */
#ifndef IMAGECUBE_BILINEAR_POSITIONS_H
#define IMAGECUBE_BILINEAR_POSITIONS_H

#include "kernels.h"
#include "simd.h"

namespace {

/* The largest |coordinate| kept as it is; see above. */
const double kFar = 4294967296.0; /* 2^32 */

/* V::N coordinates v (double), finite and below 2^32 in magnitude, with
 * error bound e: rounded to single where the bound settles them; ok marks
 * those lanes. */
template <class V>
IC_INLINE typename V::F settle_near(typename V::D v, typename V::D e, typename V::M &ok)
{
#if defined(IC_TIMING_NO_TESTS)
    (void)e;
    ok = V::all();
    return V::narrow(v);
#endif
    /* Compared as numbers: -0 and +0 agree, and rightly so, since either
     * zero gives floor -0 or +0, cell 0 and fraction +0. */
    const typename V::F lo = V::narrow(V::sub(v, e));
    const typename V::F hi = V::narrow(V::add(v, e));
    ok = V::equal(lo, hi);
    return lo;
}

/* settle_near for any coordinates: NaN and far lanes become 2^32 with a
 * zero bound and pass. */
template <class V>
IC_INLINE typename V::F settle(typename V::D v, typename V::D e, typename V::M &ok)
{
    V::clamp_far(v, e, kFar);
    return settle_near<V>(v, e, ok);
}

/*
 * One bound for a whole row.  Where every coordinate v = fma(m, d, a) of a
 * row has |d| <= dmax, the bound asked of each lane, a multiple of U
 * (|m d| + |a|) that 2^-50 (|m| |d| + |a|) meets with room (see RotatePos,
 * TiltPos), is met for every lane at once by 2^-50 fma(|m|, dmax, |a|),
 * which is at least 1 - U times 2^-50 (|m| |d| + |a|).  A larger bound is
 * still a bound: it can only hand on a lane more.  Where it is below
 * 2^-50 2^31, no coordinate of the row is NaN or far, and settle_near
 * serves.  Returns whether it does; e is the bound.
 */
IC_INLINE bool row_bound(double m, double dmax, double a, double &e)
{
    const __m128d big =
        _mm_fmadd_sd(_mm_set_sd(m < 0 ? -m : m), _mm_set_sd(dmax), _mm_set_sd(a < 0 ? -a : a));
    const double b = _mm_cvtsd_f64(big);
    e = b * 0x1p-50;
    return b <= 0x1p31; /* false for NaN */
}

/* The largest |c - centre| over the columns 0 .. ncols - 1, in double as
 * the lanes form it. */
inline double widest(int ncols, float centre)
{
    const double a = 0.0 - static_cast<double>(centre);
    const double b = static_cast<double>(ncols - 1) - static_cast<double>(centre);
    const double aa = a < 0 ? -a : a, ba = b < 0 ? -b : b;
    return aa > ba ? aa : ba; /* NaN where centre is: then no row is near */
}

/* The lanes in open of v from the reference formula fix(k).  Rare, and kept
 * out of line, as hand_back is, so that the loops around stay compact. */
template <class Fix> __attribute__((noinline, cold)) __m256 fix_coords(__m256 v, int open, Fix fix)
{
    IC_TALLY(coordinate, __builtin_popcount(static_cast<unsigned>(open)));
    alignas(32) float a[8];
    _mm256_store_ps(a, v);
    for (int k = 0; k < 8; ++k)
        if (open & (1 << k))
            a[k] = fix(k);
    return _mm256_load_ps(a);
}

/* Coordinates of eight lanes from their settled parts; lanes below n that
 * the bound left open get fix(k) from the reference formula. */
template <class V, class Fix>
IC_INLINE __m256 coords(int n, const typename V::F *part, const typename V::M *ok, Fix fix)
{
    const __m256 v = V::join(part);
    int good = 0;
#pragma GCC unroll 2
    for (int k = 0; k < V::K; ++k)
        good |= V::bits(ok[k]) << (k * V::N);
    const int open = ~good & ((1 << n) - 1);
    return open == 0 ? v : fix_coords(v, open, fix);
}

/*
 * Translate: x = single(c - shift[1]), one subtraction, done in double:
 * |v - exact| <= U |exact|, the extended one within u |exact|, forming v -+ E
 * within U (|v| + E).  E = 2^-50 |v| covers the 2.01 U |exact| with room.
 * The row coordinate comes from the reference formula, once per row, and
 * the column coordinates serve four rows.
 */
template <class V> struct TranslatePos {
    float y, s1;
    IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const typename V::D sd = V::set1(s1), k = V::set1(0x1p-50);
        typename V::F x[V::K];
        typename V::M ok[V::K];
#pragma GCC unroll 2
        for (int p = 0; p < V::K; ++p) {
            const typename V::D v = V::sub(V::lanes(c + p * V::N), sd);
            x[p] = settle<V>(v, V::mul(V::abs(v), k), ok[p]);
        }
        const float sh = s1;
        xv = coords<V>(n, x, ok, [c, sh](int l) { return icbl::translate_coord(c + l, sh); });
        yv = _mm256_set1_ps(y);
    }
};

/*
 * Rotate: y = single(sin t dc + A), dc = c - c1, with A per row from the
 * reference.  In double, dc (one rounding) and fma(sin t, dc, A) (one more):
 * |v - exact| <= U (2.01 |P| + |A|) for the exact product P; the reference's
 * three extended roundings stay within u (3.02 |P| + |A|); forming v -+ E
 * adds 1.01 U (|P| + |A|).  All of it is below 3.1 U (|P| + |A|), and
 * E = 2^-50 (|sin t| |dc| + |A|) is nearly 8 U (|P| + |A|).  Likewise x with
 * cos t and B.  Near: one E for the row, from its widest |dc| (row_bound).
 */
template <class V, bool Near> struct RotatePos {
    double ct, st;
    float c1;
    icbl::RotateRow row;
    double ey, ex; /* the row's bounds (row_bound), where Near */
    IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        using D = typename V::D;
        const D cd = V::set1(c1), k = V::set1(0x1p-50);
        const D sv = V::set1(st), cv = V::set1(ct);
        const D a = V::set1(static_cast<double>(row.a));
        const D b = V::set1(static_cast<double>(row.b));
        typename V::F y[V::K], x[V::K];
        typename V::M oy[V::K], ox[V::K];
#pragma GCC unroll 2
        for (int p = 0; p < V::K; ++p) {
            const D d = V::sub(V::lanes(c + p * V::N), cd);
            if (Near) {
                y[p] = settle_near<V>(V::fmadd(sv, d, a), V::set1(ey), oy[p]);
                x[p] = settle_near<V>(V::fmadd(cv, d, b), V::set1(ex), ox[p]);
            } else {
                const D da = V::abs(d);
                y[p] = settle<V>(V::fmadd(sv, d, a),
                                 V::mul(V::fmadd(V::abs(sv), da, V::abs(a)), k), oy[p]);
                x[p] = settle<V>(V::fmadd(cv, d, b),
                                 V::mul(V::fmadd(V::abs(cv), da, V::abs(b)), k), ox[p]);
            }
        }
        const icbl::RotateRow rw = row;
        const long double s = st, co = ct;
        const float cc = c1;
        yv = coords<V>(n, y, oy, [c, s, cc, rw](int l) { return icbl::rotate_y(c + l, s, cc, rw); });
        xv = coords<V>(n, x, ox,
                       [c, co, cc, rw](int l) { return icbl::rotate_x(c + l, co, cc, rw); });
    }
};

/*
 * Rotate by an angle within 30 degrees of a quarter turn, lanes down a
 * column (see columns() in lanes.h).  The coordinates are RotatePos's lane
 * by lane, each lane with the A and B of its own row, and its bound holds
 * as it is.  The rows' A and B are laid out once per block of eight rows.
 */
template <class V> struct RotateColumnPos {
    double ct, st;
    float c1;
    const icbl::RotateRow *rows; /* the block's rows; the last repeats past m */
    double a[8], b[8];
    RotateColumnPos(double ct_, double st_, float c1_, const icbl::RotateRow *rows_)
        : ct(ct_), st(st_), c1(c1_), rows(rows_)
    {
        for (int k = 0; k < 8; ++k) {
            a[k] = static_cast<double>(rows[k].a);
            b[k] = static_cast<double>(rows[k].b);
        }
    }
    IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        using D = typename V::D;
        const D k = V::set1(0x1p-50);
        const D sv = V::set1(st), cv = V::set1(ct);
        const D d = V::set1(static_cast<double>(c) - static_cast<double>(c1));
        const D sd = V::mul(V::abs(sv), V::abs(d)), cd = V::mul(V::abs(cv), V::abs(d));
        typename V::F y[V::K], x[V::K];
        typename V::M oy[V::K], ox[V::K];
#pragma GCC unroll 2
        for (int p = 0; p < V::K; ++p) {
            const D ap = V::load(a + p * V::N), bp = V::load(b + p * V::N);
            y[p] = settle<V>(V::fmadd(sv, d, ap), V::mul(V::add(sd, V::abs(ap)), k), oy[p]);
            x[p] = settle<V>(V::fmadd(cv, d, bp), V::mul(V::add(cd, V::abs(bp)), k), ox[p]);
        }
        const icbl::RotateRow *rw = rows;
        const long double s = st, co = ct;
        const float cc = c1;
        yv = coords<V>(n, y, oy, [c, s, cc, rw](int l) { return icbl::rotate_y(c, s, cc, rw[l]); });
        xv = coords<V>(n, x, ox,
                       [c, co, cc, rw](int l) { return icbl::rotate_x(c, co, cc, rw[l]); });
    }
};

/*
 * Scale: x = single((c - c1) / factor + c1).  In double, d = c - c1, then
 * d times the rounded reciprocal of factor, then + c1: four roundings, so
 * |v - exact| <= U (4.02 |Q| + |c1|) for the exact quotient Q; the
 * reference's three extended roundings stay within u (3.02 |Q| + |c1|);
 * forming v -+ E adds 1.01 U (|Q| + |c1|).  E = 2^-50 (|q| + |c1|) is nearly
 * 8 U (|Q| + |c1|), above the 5.1 U of the sum.  The reciprocal gives the
 * quotient's special cases too: 1/0 = inf, 1/inf = 0, and d * (1/f) has the
 * sign, infinity or NaN of d / f; no reciprocal or product here overflows
 * or underflows (|d| < 2^130, 2^-128 < |1/f| <= 2^149).  Where the bound
 * cannot settle the rounding, the reference divides.  As in Translate the
 * row coordinate is the reference's and the column coordinates serve four
 * rows.
 */
template <class V> struct ScalePos {
    float y, c1, factor;
    double rf; /* double(1 / factor) */
    IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        using D = typename V::D;
        const D cd = V::set1(c1), ca = V::abs(cd), k = V::set1(0x1p-50);
        const D rv = V::set1(rf);
        typename V::F x[V::K];
        typename V::M ok[V::K];
#pragma GCC unroll 2
        for (int p = 0; p < V::K; ++p) {
            const D q = V::mul(V::sub(V::lanes(c + p * V::N), cd), rv);
            x[p] = settle<V>(V::add(q, cd), V::mul(V::add(V::abs(q), ca), k), ok[p]);
        }
        const float cc = c1, fa = factor;
        xv = coords<V>(n, x, ok, [c, cc, fa](int l) { return icbl::scale_coord(c + l, cc, fa); });
        yv = _mm256_set1_ps(y);
    }
};

/*
 * Tilt_spectrum: y = single(r + (c - pivot) t).  In double, d = c - pivot,
 * then fma(d, t, r): the bound of Rotate with P = (c - pivot) t and r for A,
 * and as there one E for the row where Near.
 * x = single(c): cvtdq2ps rounds the integer once, as the reference does.
 */
template <class V, bool Near> struct TiltPos {
    int r;
    float pivot, t;
    double e; /* the row's bound (row_bound), where Near */
    IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        using D = typename V::D;
        const D pd = V::set1(pivot), tv = V::set1(t);
        const D ta = V::abs(tv), k = V::set1(0x1p-50);
        const D rv = V::set1(r), ra = V::abs(rv);
        typename V::F y[V::K];
        typename V::M ok[V::K];
#pragma GCC unroll 2
        for (int p = 0; p < V::K; ++p) {
            const D d = V::sub(V::lanes(c + p * V::N), pd);
            if (Near)
                y[p] = settle_near<V>(V::fmadd(d, tv, rv), V::set1(e), ok[p]);
            else
                y[p] = settle<V>(V::fmadd(d, tv, rv), V::mul(V::fmadd(V::abs(d), ta, ra), k),
                                 ok[p]);
        }
        const int rr = r;
        const float pv = pivot, tt = t;
        yv = coords<V>(n, y, ok, [rr, c, pv, tt](int l) { return icbl::tilt_y(rr, c + l, pv, tt); });
        xv = _mm256_cvtepi32_ps(
            _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
};

} // namespace

#endif
