/*
 * Reference model of the kernels, built on MPFR and nothing else.
 *
 * Why it is exact: every value is held in an MPFR number wide enough to
 * carry any single, double or extended value exactly (64 bits), and each
 * operation is evaluated by MPFR, which rounds correctly, directly into the
 * precision of the format the kernel uses at that point: 24 bits (single),
 * 53 (double) or 64 (x87 extended), to nearest with ties to even.  The
 * result is then brought into that format's exponent range with
 * mpfr_check_range (overflow to infinity) and mpfr_subnormalize (gradual
 * underflow), using the ternary value of the operation so that a value
 * rounded once to p bits and again to fewer subnormal bits is still rounded
 * once.  The exponent ranges, in MPFR's convention (value = 0.m * 2^e):
 *
 *   single    24 bits, emin = -148,   emax = 128
 *   double    53 bits, emin = -1073,  emax = 1024
 *   extended  64 bits, emin = -16444, emax = 16384 (x87 denormals included)
 *
 * Operations run in MPFR's default, much wider exponent range, so no input
 * is ever outside the range an operation is evaluated in.
 *
 * Nothing here calls the libraries under test or shares their code; the
 * model follows the written definition of each export step by step.
 *
 * NaN: MPFR has a single NaN without sign or payload.  Where the expected
 * value is NaN the model says "any quiet NaN": which NaN an arithmetic
 * result carries depends on operand order in the x87 and SSE units and is
 * not part of any kernel's definition.  Bits that are merely carried (the
 * untouched part of an in-place array, blank values) are compared exactly.
 */
#include "model.h"

#include <climits>
#include <mpfr.h>

namespace icv {
namespace {

struct Fmt {
    mpfr_prec_t prec;
    mpfr_exp_t emin, emax;
};
constexpr Fmt kSingle{24, -148, 128};
constexpr Fmt kDouble{53, -1073, 1024};
constexpr Fmt kExt{64, -16444, 16384};

/* A value exactly representable in any of the three formats. */
class Num {
public:
    Num() { mpfr_init2(v_, 64); mpfr_set_zero(v_, 1); }
    Num(const Num &o) { mpfr_init2(v_, 64); mpfr_set(v_, o.v_, MPFR_RNDN); }
    Num &operator=(const Num &o) { mpfr_set(v_, o.v_, MPFR_RNDN); return *this; }
    ~Num() { mpfr_clear(v_); }
    mpfr_ptr p() { return v_; }
    mpfr_srcptr p() const { return v_; }

    static Num f32(std::uint32_t bits) { Num n; mpfr_set_flt(n.v_, bits_float(bits), MPFR_RNDN); return n; }
    static Num f64(std::uint64_t bits) { Num n; mpfr_set_d(n.v_, bits_double(bits), MPFR_RNDN); return n; }
    static Num i32(std::int32_t i) { Num n; mpfr_set_si(n.v_, i, MPFR_RNDN); return n; }

    bool nan() const { return mpfr_nan_p(v_) != 0; }

private:
    mpfr_t v_;
};

/* Rounds scratch t (precision f.prec, ternary inex) into format f. */
void fit(mpfr_ptr t, int inex, const Fmt &f)
{
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(f.emin);
    mpfr_set_emax(f.emax);
    inex = mpfr_check_range(t, inex, MPFR_RNDN);
    mpfr_subnormalize(t, inex, MPFR_RNDN);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
}

template <class Op> Num rounded(const Fmt &f, Op op)
{
    mpfr_t t;
    mpfr_init2(t, f.prec);
    fit(t, op(t), f);
    Num r;
    mpfr_set(r.p(), t, MPFR_RNDN); /* exact: 64 bits hold it */
    mpfr_clear(t);
    return r;
}

Num add(const Fmt &f, const Num &a, const Num &b)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_add(t, a.p(), b.p(), MPFR_RNDN); });
}
Num sub(const Fmt &f, const Num &a, const Num &b)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_sub(t, a.p(), b.p(), MPFR_RNDN); });
}
Num mul(const Fmt &f, const Num &a, const Num &b)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_mul(t, a.p(), b.p(), MPFR_RNDN); });
}
Num div(const Fmt &f, const Num &a, const Num &b)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_div(t, a.p(), b.p(), MPFR_RNDN); });
}
Num sqrt_(const Fmt &f, const Num &a)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_sqrt(t, a.p(), MPFR_RNDN); });
}
/* single(v) / double(v): one rounding of a wider value. */
Num round_to(const Fmt &f, const Num &a)
{
    return rounded(f, [&](mpfr_ptr t) { return mpfr_set(t, a.p(), MPFR_RNDN); });
}
Num floor_(const Num &a)
{
    Num r;
    mpfr_floor(r.p(), a.p()); /* exact for every value that has a fraction in 64 bits */
    return r;
}
Num abs_(const Num &a)
{
    Num r;
    mpfr_abs(r.p(), a.p(), MPFR_RNDN);
    return r;
}
bool greater(const Num &a, const Num &b) { return mpfr_greater_p(a.p(), b.p()) != 0; }

/* Truncation to a 32-bit integer; NaN, infinities and values outside the
 * range give INT_MIN. */
std::int32_t to_int32(const Num &a)
{
    if (!mpfr_number_p(a.p()))
        return INT_MIN;
    Num t;
    mpfr_trunc(t.p(), a.p());
    if (mpfr_cmp_si(t.p(), INT_MIN) < 0 || mpfr_cmp_si(t.p(), INT_MAX) > 0)
        return INT_MIN;
    return static_cast<std::int32_t>(mpfr_get_si(t.p(), MPFR_RNDZ));
}

/* An output element of a rounded-to-single value. */
void store(Expect &e, std::size_t i, const Num &single)
{
    if (single.nan()) {
        e.words[i] = 0x7fc00000u;
        e.modes[i] = kAnyNaN;
    } else {
        e.words[i] = float_bits(mpfr_get_flt(single.p(), MPFR_RNDN)); /* exact */
        e.modes[i] = kExact;
    }
}

std::int64_t count(std::int64_t a, std::int64_t b, std::int64_t c)
{
    return (a > 0 && b > 0 && c > 0) ? a * b * c : 0;
}

const Num &K()
{
    /* The double nearest pi/180. */
    static const Num k = Num::f64(double_bits(0.017453292519943295));
    return k;
}

/* ---- bilinear ---------------------------------------------------------- */

struct Cube {
    std::int32_t nrows, ncols;
    std::vector<Num> in;
};

/* One output element from frame f at the single-precision position (y, x). */
Num sample(const Cube &cube, std::int32_t f, const Num &y, const Num &x)
{
    const Num fy = floor_(y), fx = floor_(x);
    const std::int32_t i0 = to_int32(fy), j0 = to_int32(fx);
    /* i0 <= 2^31 - 128 for any single y, so i0 + 1 does not wrap. */
    const std::int32_t i1 = i0 + 1, j1 = j0 + 1;
    const Num dy = round_to(kSingle, sub(kExt, y, fy));
    const Num dx = round_to(kSingle, sub(kExt, x, fx));
    const Num one = Num::i32(1);
    const Num rf0 = sub(kExt, one, dy), cf0 = sub(kExt, one, dx);

    struct Tap { std::int32_t row, col; const Num *rf, *cf; };
    const Tap taps[4] = {{i0, j0, &rf0, &cf0}, {i1, j0, &dy, &cf0},
                         {i0, j1, &rf0, &dx}, {i1, j1, &dy, &dx}};
    Num o; /* +0.0 */
    for (const Tap &t : taps) {
        if (t.row < 0 || t.row > cube.nrows - 1 || t.col < 0 || t.col > cube.ncols - 1)
            continue;
        const std::int64_t idx = (static_cast<std::int64_t>(f) * cube.nrows + t.row) * cube.ncols + t.col;
        const Num w = mul(kExt, *t.rf, *t.cf);
        const Num ws = mul(kExt, w, cube.in[static_cast<std::size_t>(idx)]);
        o = round_to(kSingle, add(kExt, o, ws));
    }
    return o;
}

template <class Pos> Expect resample(const Case &c, Pos pos)
{
    Expect e;
    const std::int64_t n = count(c.nframes, c.nrows, c.ncols);
    e.words.assign(static_cast<std::size_t>(n), 0);
    e.modes.assign(static_cast<std::size_t>(n), kExact);
    Cube cube{c.nrows, c.ncols, {}};
    for (auto w : c.in) cube.in.push_back(Num::f32(w));
    std::size_t i = 0;
    for (std::int32_t f = 0; f < c.nframes; ++f)
        for (std::int32_t r = 0; r < c.nrows; ++r)
            for (std::int32_t col = 0; col < c.ncols; ++col) {
                Num y, x;
                pos(r, col, y, x);
                store(e, i++, sample(cube, f, y, x));
            }
    return e;
}

Expect translate(const Case &c)
{
    const Num s0 = Num::f32(c.params[0]), s1 = Num::f32(c.params[1]);
    return resample(c, [&](std::int32_t r, std::int32_t col, Num &y, Num &x) {
        y = round_to(kSingle, sub(kExt, Num::i32(r), s0));
        x = round_to(kSingle, sub(kExt, Num::i32(col), s1));
    });
}

Num rotate_theta(const Case &c)
{
    return round_to(kSingle, mul(kExt, Num::f32(c.params[2]), K()));
}

Expect rotate(const Case &c, const std::vector<LibmCall> &libm)
{
    const Num c0 = Num::f32(c.params[0]), c1 = Num::f32(c.params[1]);
    if (libm.size() != 2 || libm[0].func != kCos || libm[1].func != kSin)
        die("Rotate needs cos and sin results");
    const Num ct = Num::f64(libm[0].value), st = Num::f64(libm[1].value);
    return resample(c, [&](std::int32_t r, std::int32_t col, Num &y, Num &x) {
        const Num dr = sub(kExt, Num::i32(r), c0), dc = sub(kExt, Num::i32(col), c1);
        const Num A = round_to(kDouble, add(kExt, mul(kExt, ct, dr), c0));
        y = round_to(kSingle, add(kExt, mul(kExt, st, dc), A));
        const Num B = round_to(kDouble, sub(kExt, c1, mul(kExt, st, dr)));
        x = round_to(kSingle, add(kExt, mul(kExt, ct, dc), B));
    });
}

Expect scale(const Case &c)
{
    const Num c0 = Num::f32(c.params[0]), c1 = Num::f32(c.params[1]), k = Num::f32(c.params[2]);
    return resample(c, [&](std::int32_t r, std::int32_t col, Num &y, Num &x) {
        y = round_to(kSingle, add(kExt, div(kExt, sub(kExt, Num::i32(r), c0), k), c0));
        x = round_to(kSingle, add(kExt, div(kExt, sub(kExt, Num::i32(col), c1), k), c1));
    });
}

Num tilt_arg(const Case &c)
{
    return round_to(kDouble, mul(kExt, Num::f32(c.params[0]), K()));
}

Expect tilt(const Case &c, const std::vector<LibmCall> &libm)
{
    if (libm.size() != 1 || libm[0].func != kTan)
        die("Tilt_spectrum needs a tan result");
    const Num t = round_to(kSingle, Num::f64(libm[0].value));
    const Num pivot = Num::f32(c.params[1]);
    return resample(c, [&](std::int32_t r, std::int32_t col, Num &y, Num &x) {
        y = round_to(kSingle, add(kExt, Num::i32(r), mul(kExt, sub(kExt, Num::i32(col), pivot), t)));
        x = round_to(kSingle, Num::i32(col));
    });
}

/* ---- stack combination --------------------------------------------------- */

/* The clipped mean.  Linux: the running sums, mean and variance are single
 * values; Win32: they stay extended and the result is returned unrounded.
 * The standard deviation is single in both. */
Num clip(const std::vector<Num> &s, const Num &kappa, std::int32_t niter, Variant v)
{
    const Fmt &acc = v == Variant::kLinux ? kSingle : kExt;
    const std::int32_t ns = static_cast<std::int32_t>(s.size());
    std::vector<int> mask(s.size(), 0);
    std::int32_t rejected = 0;

    auto survivors_mean = [&]() {
        Num sum;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (!mask[i])
                sum = round_to(acc, add(kExt, sum, s[i]));
        return round_to(acc, div(kExt, sum, Num::i32(ns - rejected)));
    };

    for (std::int32_t pass = 0; pass < niter; ++pass) {
        const Num mean = survivors_mean();
        const std::int32_t n = ns - rejected;
        Num ss;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (mask[i])
                continue;
            const Num d = sub(kExt, s[i], mean);
            ss = round_to(acc, add(kExt, mul(kExt, d, d), ss));
        }
        const Num var = round_to(acc, div(kExt, ss, Num::i32(n)));
        const Num sd = round_to(kSingle, sqrt_(kExt, var));
        const Num thr = mul(kExt, kappa, sd);
        for (std::size_t i = 0; i < s.size(); ++i)
            if (greater(abs_(sub(kExt, s[i], mean)), thr)) /* false when either is NaN */
                mask[i] = 1;
        rejected = 0;
        for (int m : mask)
            rejected += m;
    }
    return survivors_mean();
}

Expect robust_mean(const Case &c, Variant v)
{
    const Num kappa = Num::f32(c.params[0]);
    const std::int32_t niter = static_cast<std::int32_t>(c.params[1]);
    const std::int64_t npix = (c.nrows > 0 && c.ncols > 0) ? std::int64_t(c.nrows) * c.ncols : 0;
    Expect e;
    if (c.flags & kInPlace) {
        /* out is frame 0 of the cube; the frames behind it are not written */
        e.words = c.in;
        e.modes.assign(c.in.size(), kExact);
    } else {
        e.words.assign(static_cast<std::size_t>(npix), 0);
        e.modes.assign(static_cast<std::size_t>(npix), kExact);
    }
    std::vector<Num> all;
    for (auto w : c.in) all.push_back(Num::f32(w));
    for (std::int64_t p = 0; p < npix; ++p) {
        std::vector<Num> s;
        for (std::int32_t f = 0; f < c.nframes; ++f)
            s.push_back(all[static_cast<std::size_t>(f * npix + p)]);
        store(e, static_cast<std::size_t>(p), round_to(kSingle, clip(s, kappa, niter, v)));
    }
    return e;
}

Expect sigma_clip(const Case &c)
{
    std::vector<Num> s;
    for (auto w : c.in) s.push_back(Num::f32(w));
    Expect e;
    e.words.assign(1, 0);
    e.modes.assign(1, kExact);
    store(e, 0, clip(s, Num::f32(c.params[0]), static_cast<std::int32_t>(c.params[1]), Variant::kLinux));
    return e;
}

/* ---- binning --------------------------------------------------------------- */

Expect binning(const Case &c)
{
    const std::int32_t blank = static_cast<std::int32_t>(c.params[0]);
    const std::int32_t h = c.nrows / 2, w = c.ncols / 2;
    const std::int64_t n = count(c.nframes, h, w);
    Expect e;
    if (c.flags & kInPlace) {
        e.words = c.in;
        e.modes.assign(c.in.size(), kExact);
    } else {
        e.words.assign(static_cast<std::size_t>(n), 0);
        e.modes.assign(static_cast<std::size_t>(n), kExact);
    }
    const Num quarter = Num::f64(double_bits(0.25));
    std::size_t o = 0;
    for (std::int32_t f = 0; f < c.nframes; ++f)
        for (std::int32_t j = 0; j < h; ++j)
            for (std::int32_t k = 0; k < w; ++k, ++o) {
                const std::int64_t top = (std::int64_t(f) * c.nrows + 2 * j) * c.ncols + 2 * k;
                const std::uint32_t px[4] = {c.in[top], c.in[top + 1], c.in[top + c.ncols],
                                             c.in[top + c.ncols + 1]};
                bool matched = false;
                for (auto b : px)
                    if (to_int32(Num::f32(b)) == blank) { matched = true; break; }
                if (matched) {
                    store(e, o, round_to(kSingle, Num::i32(blank)));
                    continue;
                }
                Num sum = add(kExt, add(kExt, add(kExt, Num::f32(px[0]), Num::f32(px[1])), Num::f32(px[2])),
                              Num::f32(px[3]));
                store(e, o, round_to(kSingle, mul(kExt, sum, quarter)));
            }
    return e;
}

} // namespace

std::vector<LibmCall> libm_needs(const Case &c)
{
    std::vector<LibmCall> v;
    if (c.exp == kRotate) {
        /* cos and sin of the single theta, widened to double (exact) */
        const double th = mpfr_get_d(rotate_theta(c).p(), MPFR_RNDN);
        v.push_back({kCos, double_bits(th)});
        v.push_back({kSin, double_bits(th)});
    } else if (c.exp == kTiltSpectrum) {
        v.push_back({kTan, double_bits(mpfr_get_d(tilt_arg(c).p(), MPFR_RNDN))});
    }
    return v;
}

Expect model(const Case &c, const std::vector<LibmCall> &libm, Variant v)
{
    switch (c.exp) {
    case kTranslate: return translate(c);
    case kRotate: return rotate(c, libm);
    case kScale: return scale(c);
    case kTiltSpectrum: return tilt(c, libm);
    case kRobustMean: return robust_mean(c, v);
    case kSigmaClip: return sigma_clip(c);
    case kBinning2x2: return binning(c);
    }
    die("unknown export");
}

} // namespace icv
