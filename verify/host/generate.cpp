/*
 * Case generator.
 *
 * A case is one call: dimensions, parameters, and an input cube.  Each of
 * the three is drawn from a table of values where the kernels change
 * behaviour (zeros of both signs, subnormal and normal limits, 2^24 and its
 * neighbours, values one unit in the last place either side of a rounding
 * midpoint, NaN, infinities, integer and half-integer positions, tiny
 * offsets that push a coordinate just below zero, the right angles, the
 * blank values that cannot match) or at random from a seeded generator.
 * The first cases of a stream walk every parameter table entry against
 * every sample style, so even a short run covers each table row.
 */
#include "generate.h"

#include <climits>
#include <cmath>

namespace icv {
namespace {

/* splitmix64: small, fast, and reproducible on every host. */
class Rng {
public:
    explicit Rng(std::uint64_t s) : s_(s) {}
    std::uint64_t next()
    {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(next() >> 32); }
    /* uniform in [lo, hi] */
    std::int32_t range(std::int32_t lo, std::int32_t hi)
    {
        return lo + static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    template <class T, std::size_t N> T pick(const T (&a)[N]) { return a[next() % N]; }

private:
    std::uint64_t s_;
};

std::uint32_t fb(float v) { return float_bits(v); }
float bf(std::uint32_t b) { return bits_float(b); }

const std::uint32_t kQNaN = 0x7fc00000u, kNegQNaN = 0xffc00000u, kSNaN = 0x7f800001u,
                    kPayloadNaN = 0x7fd23456u, kInf = 0x7f800000u, kNegInf = 0xff800000u;

/* Sample values where sums and products round interestingly. */
const std::uint32_t kBoundary[] = {
    0x00000000u, 0x80000000u,                 /* +-0 */
    0x00000001u, 0x80000001u, 0x007fffffu,    /* subnormals */
    0x00800000u, 0x80800000u,                 /* smallest normal */
    0x3f800000u, 0xbf800000u, 0x3f800001u, 0x3f7fffffu, /* 1 and neighbours */
    0x4b800000u, 0x4b7fffffu, 0x4b800001u, 0xcb800000u, /* 2^24 and neighbours */
    0x4b000000u, 0x4b000001u,                 /* 2^23, 2^23 + 1 */
    0x7f7fffffu, 0xff7fffffu,                 /* largest finite */
    0x4f000000u, 0xcf000000u, 0x4effffffu,    /* 2^31, -2^31, just below 2^31 */
    0x34800000u, 0x33800000u, 0x2f000000u,    /* 2^-22, 2^-24, 2^-33 */
    0x22800000u,                              /* 2^-58 */
    0x3fc00000u, 0x3fc00001u, 0x3fbfffffu,    /* 1.5 and either side */
    0x40400000u, 0x40400001u, 0x403fffffu,    /* 3 and either side */
    0x3dcccccdu, 0x3fd9999au,                 /* 0.1, 1.7 */
    0x40800000u, 0x3f000000u, 0xbf000000u,    /* 4, 0.5, -0.5 */
    0x42d00000u, 0x41200000u,                 /* 104, 10 */
    kInf, kNegInf, kQNaN, kNegQNaN, kSNaN, kPayloadNaN,
    0x1e3ce508u, 0x60ad78ecu,                 /* 1e-20, 1e20 */
};

float rand_float(Rng &g, int emin, int emax)
{
    const int e = g.range(emin, emax);
    const float m = 1.0f + static_cast<float>(g.u32() >> 9) * 0x1p-23f;
    const float v = std::ldexp(m, e);
    return g.chance(50) ? -v : v;
}

/* Sample styles: how the values of one cube are drawn. */
enum Style { kRandom, kSpecials, kSmallInts, kNearOne, kBoundaryOnly, kConstant, kCounts, kStyles };

std::uint32_t draw_sample(Rng &g, Style st, std::uint32_t base)
{
    switch (st) {
    case kRandom: return fb(rand_float(g, -8, 8));
    case kSpecials: return g.chance(20) ? g.pick(kBoundary) : fb(rand_float(g, -4, 4));
    case kSmallInts: return fb(static_cast<float>(g.range(-6, 12)) * (g.chance(20) ? 0.5f : 1.0f));
    case kNearOne: {
        /* values a few units in the last place around a common one */
        std::uint32_t b = base + static_cast<std::uint32_t>(g.range(-3, 3));
        return g.chance(10) ? g.pick(kBoundary) : b;
    }
    case kBoundaryOnly: return g.pick(kBoundary);
    case kConstant: return g.chance(85) ? base : fb(rand_float(g, -2, 8));
    case kCounts: {
        /* whole numbers of every size up to 2^24, as raw frames hold */
        const float v = static_cast<float>(g.range(0, 1 << g.range(1, 24)));
        return fb(g.chance(10) ? -v : v);
    }
    default: return 0;
    }
}

void fill(Rng &g, Case &c, std::size_t n, Style st)
{
    std::uint32_t base = g.chance(50) ? g.pick(kBoundary) : fb(rand_float(g, -10, 10));
    if (st == kNearOne && !std::isfinite(bf(base)))
        base = 0x3fd9999au;
    c.in.resize(n);
    for (auto &w : c.in)
        w = draw_sample(g, st, base);
}

std::size_t cells(std::int32_t a, std::int32_t b, std::int32_t c)
{
    return (a > 0 && b > 0 && c > 0) ? std::size_t(a) * b * c : 0;
}

/* ---- parameter tables ---------------------------------------------------- */

const float kShifts[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, 1.5f, 2.0f, -3.0f,
                         0x1p-25f, -0x1p-25f, 0x1p-26f, -0x1p-24f, 0x1p-30f, 1e-30f, 1e-45f,
                         1.0f + 0x1p-23f, 1.0f - 0x1p-24f, 2.0f - 0x1p-22f, 3.0000002f,
                         7.0f, -7.0f, 100.0f, 3e9f, -3e9f, 1e30f, INFINITY, -INFINITY, NAN};
const float kCentres[] = {0.0f, 2.0f, 2.5f, 1.0f, 0.5f, 3.0f, -1.0f, 1.25f, 1e-30f, -0.0f,
                          1e20f, INFINITY, NAN, 2.0f + 0x1p-22f};
const float kAngles[] = {0.0f, -0.0f, 90.0f, 180.0f, 270.0f, 45.0f, -90.0f, 360.0f, 30.0f, 60.0f,
                         5.0f, 10.0f, -45.0f, 1e-6f, 89.99f, 1e20f, INFINITY, -INFINITY, NAN};
const float kFactors[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 3.0f, 0.5f, -2.0f, 1.5f, 1e-30f, 1e30f,
                          1e-45f, 0.75f, INFINITY, -INFINITY, NAN};
const float kPivots[] = {2.0f, 0.0f, -1.0f, 2.5f, 4.0f, 1e10f, -0.0f, INFINITY, NAN, 1e-40f};
const float kKappas[] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 2.5f, -1.0f, -0.0f, 1e-30f,
                         INFINITY, -INFINITY, NAN};
const std::int32_t kNiters[] = {-5, -1, 0, 1, 2, 3, 4, 10, INT_MIN};
const std::int32_t kBlanks[] = {0, INT_MIN, (1 << 24) + 1, -5, 1, -1, 2, 3, (1 << 24), -(1 << 24) - 1,
                                INT_MAX, 100};

template <class T, std::size_t N> constexpr std::size_t len(const T (&)[N]) { return N; }

float pick_or_random(Rng &g, bool sweep, std::uint64_t idx, const float *t, std::size_t n, float lo, float hi)
{
    if (sweep)
        return t[idx % n];
    if (g.chance(50))
        return t[g.next() % n];
    /* uniform in [lo, hi], or just beside a whole number */
    float v = lo + (hi - lo) * static_cast<float>(g.u32() >> 8) * 0x1p-24f;
    if (g.chance(25))
        v = std::nextafter(std::round(v), g.chance(50) ? INFINITY : -INFINITY);
    return v;
}

/* A Scale centre c0 and factor f that put the source coordinate of output
 * row (or column) r0 = f*A within a hair of a single-precision midpoint M
 * next to A: y = (r0 - c0)/f + c0 equals M exactly when
 * c0 = f (M - A) / (f - 1), and c0 is tiny, so rounding it to single moves
 * y by far less than an extended ulp of M.  Here the way the quotient is
 * formed (divide, or multiply by a reciprocal) decides the rounding. */
struct MidpointScale { float f; float centre; };
MidpointScale midpoint_scale(Rng &g, float f)
{
    static const float As[] = {1.0f, 2.0f, 4.0f, 0.5f};
    for (;;) {
        const float A = g.pick(As);
        const double r0 = static_cast<double>(f) * A;
        if (r0 != std::floor(r0) || r0 > 6 || r0 < 1)
            continue;
        const int k = g.range(0, 3);
        const double M = g.chance(50) ? A * (1 + (2 * k + 1) * 0x1p-24) : A * (1 - (2 * k + 1) * 0x1p-25);
        float c0 = static_cast<float>(f * (M - A) / (f - 1));
        if (g.chance(30))
            c0 = std::nextafter(c0, g.chance(50) ? INFINITY : -INFINITY);
        return {f, c0};
    }
}

/* A factor f and centre c0 for which the exact source row of output row r,
 * (r - c0)/f + c0, lies within about one extended ulp of a single-precision
 * midpoint M: search f until r/f is within 2^-38 of such an M, then c0, the
 * tiny solution of (r - c0)/f + c0 = M, takes up the rest.  On such cases
 * the last extended bit of the quotient decides the rounding of y, so any
 * other way of forming the quotient shows.  Returns false when the search
 * gives up. */
bool hard_scale(Rng &g, std::int32_t rmax, float &f, float &c0)
{
    for (int it = 0; it < (1 << 20); ++it) {
        const std::int32_t r = g.range(1, rmax);
        const float fv = rand_float(g, -1, 2);
        const long double q = static_cast<long double>(r) / fv;
        if (!(q > 0) || fv == 1.0f)
            continue;
        int e;
        std::frexp(static_cast<double>(q), &e);
        const long double ulp = std::ldexp(1.0L, e - 24);
        const long double M = (std::floor(q / ulp) + 0.5L) * ulp;
        if (std::fabs(q - M) < std::ldexp(q, -38)) {
            f = fv;
            c0 = static_cast<float>((static_cast<long double>(fv) * M - r) / (static_cast<long double>(fv) - 1));
            return true;
        }
    }
    return false;
}

/* Parameters that give dyadic weights (shifts by multiples of 1/2 to 1/64,
 * factors that are powers of two about whole or half-pixel centres) or
 * slowly changing ones (small angles), on rows long enough for the vector
 * groups, mostly with whole-number samples: there tap sums are often
 * exact and land on single-precision midpoints exactly. */
void dyadic_case(Rng &g, std::uint32_t e, Case &c)
{
    static const float factors[] = {2.0f, 4.0f, 0.5f, 0.25f, -2.0f, 8.0f, -0.5f, 2.0f};
    static const float angles[] = {0.5f, 1.0f, -1.0f, 0.25f, 3.0f, 5.0f, 7.0f, 15.0f, 90.5f, -89.0f};
    /* mostly a few fraction bits; up to 18, which whole-number samples
     * below 2^16 still keep exact */
    auto dyadic = [&g]() {
        return std::ldexp(static_cast<float>(g.range(-64, 64)), -(g.chance(30) ? g.range(7, 18) : g.range(1, 6)));
    };
    auto half = [&g]() { return 0.5f * static_cast<float>(g.range(-2, 30)); };
    c.nframes = 1;
    c.nrows = g.range(1, 12);
    c.ncols = g.range(8, 40);
    static const Style styles[] = {kCounts, kCounts, kCounts, kRandom, kSmallInts, kSpecials};
    fill(g, c, cells(c.nframes, c.nrows, c.ncols), g.pick(styles));
    if (g.chance(50))  /* raw counts below 2^16 */
        for (auto &w : c.in)
            if (std::isfinite(bf(w)) && bf(w) == std::floor(bf(w)))
                w = fb(std::fmod(bf(w), 65536.0f));
    switch (e) {
    case kTranslate: c.params = {fb(dyadic()), fb(dyadic())}; break;
    case kScale: c.params = {fb(half()), fb(half()), fb(g.pick(factors))}; break;
    case kRotate: c.params = {fb(half()), fb(half()), fb(g.pick(angles))}; break;
    default: c.params = {fb(g.pick(angles)), fb(half())}; break;
    }
}

std::int32_t dim(Rng &g, std::int32_t hi)
{
    static const std::int32_t odd[] = {0, -1, -3, INT_MIN};
    if (g.chance(6))
        return g.pick(odd);
    return g.range(1, hi);
}

} // namespace

Case generate(std::uint32_t e, std::uint64_t seed, std::uint64_t index)
{
    Rng g(seed * 0x2545f4914f6cdd1dULL ^ (index + 1) * 0x9e3779b97f4a7c15ULL ^ e);
    g.next();
    Case c;
    c.exp = e;
    if (g.chance(50))
        c.flags |= kStartAtGuard;

    /* the sweep: table entry idx % n, sample style idx / n */
    std::size_t table = 0;
    switch (e) {
    case kTranslate: table = len(kShifts) * len(kShifts); break;
    case kRotate: table = len(kAngles) * len(kCentres); break;
    case kScale: table = len(kFactors) * len(kCentres); break;
    case kTiltSpectrum: table = len(kAngles) * len(kPivots); break;
    case kRobustMean: case kSigmaClip: table = len(kKappas) * len(kNiters); break;
    case kBinning2x2: table = len(kBlanks); break;
    }
    const bool sweep = index < table * kStyles;
    const Style st = sweep ? static_cast<Style>(index / table) : static_cast<Style>(g.range(0, kStyles - 1));
    const std::uint64_t ti = index % (table ? table : 1);

    switch (e) {
    case kTranslate: case kRotate: case kScale: case kTiltSpectrum: {
        c.nframes = g.chance(80) ? 1 : dim(g, 3);
        c.nrows = dim(g, 7);
        c.ncols = dim(g, 7);
        /* rows long enough for sixteen-column groups and sample windows */
        if (!sweep && g.chance(15)) {
            c.nrows = g.range(1, 12);
            c.ncols = g.range(8, 40);
        }
        if (sweep) { c.nframes = 1; c.nrows = 5; c.ncols = 5; }
        fill(g, c, cells(c.nframes, c.nrows, c.ncols), st);
        if (e == kTranslate) {
            /* mostly shifts that keep part of the frame covered */
            const float hr = static_cast<float>(c.nrows) * 0.5f + 1, hc = static_cast<float>(c.ncols) * 0.5f + 1;
            c.params = {fb(pick_or_random(g, sweep, ti / len(kShifts), kShifts, len(kShifts), -hr, hr)),
                        fb(pick_or_random(g, sweep, ti, kShifts, len(kShifts), -hc, hc))};
            if (!sweep && g.chance(12)) {
                /* Tap sums within 2^-50 .. 2^-56 of a single midpoint.  Whole
                 * row shift, column fraction dx = 2^-a (1 + 2^-m), columns
                 * alternating s1, s3 with s3 = +-2^(a-24) (1 - 2^-m): at an
                 * even column tap 1 gives o = single((1 - dx) s1), an odd
                 * o = 1 + (2k+1) 2^-23 chosen through s1; taps 2 and 4 weigh
                 * 0; tap 3 adds dx s3 = +-2^-24 (1 - 2^-2m), which puts
                 * o + dx s3 just inside the half-way point between o and
                 * its even neighbour.  A sum rounded to 53 bits first lands
                 * on that point and rounds to the even neighbour. */
                const int a = g.range(1, 2), m = g.range(13, 16);
                const double dx = std::ldexp(1.0 + std::ldexp(1.0, -m), -a);
                const double o = 1.0 + (2 * g.range(0, 3) + 1) * 0x1p-23;
                float s1 = static_cast<float>(o / (1.0 - dx));
                for (int it = 0; it < 4 && static_cast<float>((1.0 - dx) * s1) != static_cast<float>(o); ++it)
                    s1 = std::nextafter(s1, (1.0 - dx) * s1 < o ? INFINITY : -INFINITY);
                const float s3 = static_cast<float>((g.chance(50) ? 1 : -1) * std::ldexp(1.0 - std::ldexp(1.0, -m), a - 24));
                c.nframes = 1;
                c.nrows = g.range(1, 6);
                c.ncols = g.range(2, 40);
                c.in.resize(cells(c.nframes, c.nrows, c.ncols));
                for (std::size_t k = 0; k < c.in.size(); ++k)
                    c.in[k] = fb((k % c.ncols) % 2 == 0 ? s1 : s3);
                c.params = {fb(static_cast<float>(g.range(-1, 1))), fb(static_cast<float>(-dx - g.range(-2, 2)))};
            }
        } else if (e == kRotate) {
            c.params = {fb(pick_or_random(g, sweep, ti, kCentres, len(kCentres), -1, 7)),
                        fb(pick_or_random(g, sweep, ti, kCentres, len(kCentres), -1, 7)),
                        fb(pick_or_random(g, sweep, ti / len(kCentres), kAngles, len(kAngles), -400, 400))};
            if (!sweep && g.chance(30)) c.params[1] = c.params[0];
        } else if (e == kScale) {
            c.params = {fb(pick_or_random(g, sweep, ti, kCentres, len(kCentres), -1, 7)),
                        fb(pick_or_random(g, sweep, ti, kCentres, len(kCentres), -1, 7)),
                        fb(pick_or_random(g, sweep, ti / len(kCentres), kFactors, len(kFactors), -4, 4))};
            if (!sweep && g.chance(30)) c.params[1] = c.params[0];
            if (!sweep && g.chance(25)) {
                static const float fs[] = {3.0f, 5.0f, 1.5f, 2.5f, 0.75f, 1.25f, 6.0f};
                const float f = g.pick(fs);
                c.params = {fb(midpoint_scale(g, f).centre), fb(midpoint_scale(g, f).centre), fb(f)};
                if (c.nrows < 7) c.nrows = 7;
                if (c.ncols < 7) c.ncols = 7;
                c.nframes = 1;
                fill(g, c, cells(c.nframes, c.nrows, c.ncols), st);
            } else if (!sweep && g.chance(15)) {
                float f, c0, f1, c1;
                c.nframes = 1;
                c.nrows = c.ncols = 7;
                if (hard_scale(g, 6, f, c0)) {
                    /* the column centre from the same factor, or the row one */
                    c1 = c0;
                    if (g.chance(50) && hard_scale(g, 6, f1, c1) && f1 != f)
                        c1 = g.chance(50) ? 0.0f : c1 * 0.5f;
                    c.params = {fb(c0), fb(c1), fb(f)};
                }
                fill(g, c, cells(c.nframes, c.nrows, c.ncols), g.chance(50) ? kRandom : kSmallInts);
            }
        } else {
            c.params = {fb(pick_or_random(g, sweep, ti / len(kPivots), kAngles, len(kAngles), -90, 90)),
                        fb(pick_or_random(g, sweep, ti, kPivots, len(kPivots), -2, 8))};
        }
        if (!sweep && g.chance(20))
            dyadic_case(g, e, c);
        break;
    }
    case kRobustMean: case kSigmaClip: {
        if (e == kSigmaClip) {
            c.nframes = g.chance(5) ? 0 : g.range(1, g.chance(10) ? 40 : 12);
            c.nrows = c.ncols = 1;
        } else {
            c.nframes = g.chance(4) ? 0 : g.range(1, g.chance(10) ? 24 : 9);
            c.nrows = dim(g, 4);
            c.ncols = dim(g, 4);
        }
        const std::size_t n = e == kSigmaClip ? std::size_t(c.nframes) : cells(c.nframes, c.nrows, c.ncols);
        fill(g, c, n, st);
        const float kappa = pick_or_random(g, sweep, ti, kKappas, len(kKappas), 0, 4);
        std::int32_t niter = sweep ? kNiters[(ti / len(kKappas)) % len(kNiters)]
                                   : (g.chance(60) ? g.pick(kNiters) : g.range(-2, 8));
        c.params = {fb(kappa), static_cast<std::uint32_t>(niter)};
        /* Rows of 8 to 37 pixels, which reach the vector path in groups of
         * sixteen and eight and leave every tail, and pixels it cannot
         * settle from double values alone:
         *   tie:       [1, -1, t x 6] * 2^k with kappa 2: mean 3t/8, sd 1/2,
         *              threshold 1, and 1 -+ 3t/8 (t = 2^-56 .. 2^-62) round
         *              to 1 in double but not in extended;
         *   midpoint:  [X, -X, Y, -Y, s, ...] with X = 1.5 * 2^k: the sum
         *              cancels to s, a tiny mean, the sum of squares is
         *              4.5 * 2^2k and Y^2 = 2^(2k-22) is half its ulp, so
         *              the cross term 2 Y m decides the rounding, 2^-54 to
         *              2^-64 of the sum away from the midpoint;
         *   threshold: noise with many significant bits, whose rounded sum
         *              of squares parts from the exact one, and one sample
         *              one ulp either side of where the first pass starts
         *              to reject it (found by the reference's statements);
         *   specials:  NaNs with random payloads, quiet and signalling, two
         *              or more a pixel, infinities, sums that overflow. */
        if (e == kRobustMean && !sweep && g.chance(40)) {
            const int flavour = g.range(0, 4);
            c.nrows = g.range(1, 2);
            c.ncols = g.range(8, 37);
            c.nframes = flavour == 0 ? 8 : flavour == 2 ? g.range(12, 40) : g.range(1, 24);
            static const float probe_kappas[] = {2.0f, 2.5f, 3.0f};
            const float k = flavour == 0 ? 2.0f : flavour == 2 ? g.pick(probe_kappas) : kappa;
            if (flavour == 0 || flavour == 2) {
                c.params[0] = fb(k);
                if (g.chance(70))
                    c.params[1] = static_cast<std::uint32_t>(g.range(1, 3));
            }
            const int plane = c.nrows * c.ncols;
            fill(g, c, cells(c.nframes, c.nrows, c.ncols), flavour == 4 ? kSpecials : st);
            auto unit = [&g]() { return static_cast<float>(g.u32() >> 8) * 0x1p-23f - 1.0f; };
            /* The reference's first-pass verdict on v[probe]. */
            auto rejects = [k](const std::vector<float> &v, std::size_t probe) {
                float sum = 0;
                for (float x : v)
                    sum += x;
                const float nf = static_cast<float>(v.size());
                const float mean = sum / nf;
                float q = 0;
                for (float x : v) {
                    const long double d = x - static_cast<long double>(mean);
                    q = static_cast<float>(d * d + q);
                }
                const float sd = static_cast<float>(std::sqrt(static_cast<double>(q / nf)));
                return std::fabs(v[probe] - static_cast<long double>(mean)) > static_cast<long double>(k) * sd;
            };
            std::vector<float> v(static_cast<std::size_t>(c.nframes));
            for (int p = 0; p < plane; ++p) {
                if (!g.chance(flavour == 4 ? 30 : 60))
                    continue;
                const float sg = g.chance(50) ? -1.0f : 1.0f;
                if (flavour == 0) {
                    const float scale = std::ldexp(sg, g.range(-30, 30));
                    const float t = std::ldexp(1.0f, g.range(-62, -56));
                    for (int i = 0; i < c.nframes; ++i)
                        v[i] = (i == 0 ? 1.0f : i == 1 ? -1.0f : t) * scale;
                    if (g.chance(30))
                        std::swap(v[0], v[g.range(1, 7)]);
                } else if (flavour == 1 || flavour == 4) {
                    for (float &x : v)
                        x = g.chance(70) ? 0.0f : rand_float(g, -4, 4);
                    if (flavour == 1 && c.nframes >= 5) {
                        const int ex = g.range(-20, 20);
                        const float X = std::ldexp(1.5f + static_cast<float>(g.range(0, 3)) * 0x1p-22f, ex) * sg;
                        const float Y = std::ldexp(g.chance(50) ? 1.0f : -1.0f, ex - 11 + (g.chance(70) ? 0 : g.range(-1, 1)));
                        const float sm = std::ldexp(static_cast<float>(g.range(1, 15)), ex - g.range(42, 54)) * sg;
                        v[0] = X, v[1] = -X, v[2] = Y, v[3] = -Y, v[4] = sm;
                        for (int i = 5; i < c.nframes; ++i)
                            v[i] = g.chance(50) ? sm : 0.0f;
                    } else if (flavour == 4) {
                        for (float &x : v) {
                            const int kind = g.range(0, 9);
                            const std::uint32_t payload = (g.u32() >> 9) | (g.chance(50) ? 1u : 0x400000u);
                            const std::uint32_t sign = g.chance(50) ? 0x80000000u : 0u;
                            if (kind < 3)
                                x = bf(sign | 0x7f800000u | payload);
                            else if (kind < 4)
                                x = bf(sign | kInf);
                            else if (kind < 6)
                                x = bf(sign | 0x7f7fffffu);
                        }
                    }
                } else if (flavour == 2) {
                    for (float &x : v)
                        x = 1000.0f + 30.0f * unit();
                    const std::size_t probe = static_cast<std::size_t>(g.range(0, c.nframes - 1));
                    std::uint32_t keep = fb(1.0f), reject = fb(1e6f);
                    while (reject - keep > 1) {
                        const std::uint32_t mid = keep + (reject - keep) / 2;
                        v[probe] = 1000.0f + sg * bf(mid);
                        (rejects(v, probe) ? reject : keep) = mid;
                    }
                    v[probe] = 1000.0f + sg * bf(g.chance(50) ? keep : reject);
                } else {
                    continue;
                }
                for (int f = 0; f < c.nframes; ++f)
                    c.in[static_cast<std::size_t>(f) * plane + p] = fb(v[f]);
            }
        }
        if (e == kRobustMean && c.nframes > 0 && cells(c.nframes, c.nrows, c.ncols) > 0 && g.chance(15))
            c.flags |= kInPlace;
        break;
    }
    case kBinning2x2: {
        c.nframes = g.chance(80) ? g.range(1, 2) : dim(g, 3);
        c.nrows = g.chance(85) ? g.range(2, 7) : dim(g, 7);
        c.ncols = g.chance(85) ? g.range(2, 7) : dim(g, 7);
        /* rows of 8 to 20 blocks: whole groups of eight and every tail */
        if (g.chance(40))
            c.ncols = g.range(16, 41);
        if (sweep) { c.nframes = 1; c.nrows = 4; c.ncols = 5; }
        const std::size_t n = cells(c.nframes, c.nrows, c.ncols);
        fill(g, c, n, st);
        /* Blocks a double sum cannot settle.  Midpoint: pixels a, b, c, d
         * with b + c = U(k + 1/2), U the unit in the last place of a, so the
         * quarter sum lies on a midpoint between two singles, offset by d;
         * a d of U 2^-40 or less is lost in double and kept in extended.
         * Spread: exponents from -126 to 127 in one block, or 1e30 with
         * 1e-30 cancelling.  NaNs with random payloads (quiet and
         * signalling) and infinities of both signs, two or more a block. */
        if (!sweep && n > 0 && g.chance(35)) {
            const int h = c.nrows / 2, w = c.ncols / 2;
            for (int f = 0; f < c.nframes; ++f)
                for (int j = 0; j < h; ++j)
                    for (int k = 0; k < w; ++k) {
                        if (!g.chance(60))
                            continue;
                        float px[4];
                        const int style = g.range(0, 9);
                        if (style < 6) {
                            const float a = rand_float(g, -20, 20);
                            const double u = std::ldexp(1.0, std::ilogb(a) - 23);
                            const float cc = static_cast<float>(u * 0x1p-20 * g.range(-1023, 1023));
                            const float b = static_cast<float>(u * (g.range(-3, 3) + 0.5) - cc);
                            static const int offsets[] = {0, 0, -22, -24, -29, -30, -40, -64};
                            const int e = g.pick(offsets);
                            const float d = e == 0 ? 0.0f : static_cast<float>((g.chance(50) ? -u : u) * std::ldexp(1.0, e));
                            px[0] = a, px[1] = b, px[2] = cc, px[3] = d;
                        } else if (style < 8) {
                            for (float &p : px)
                                p = rand_float(g, -126, 127);
                            if (style == 7)
                                px[0] = 1e30f, px[1] = 1e-30f, px[2] = -1e30f;
                        } else {
                            for (float &p : px) {
                                const std::uint32_t payload = (g.u32() >> 9) | (g.chance(50) ? 1u : 0x400000u);
                                const std::uint32_t sign = g.chance(50) ? 0x80000000u : 0u;
                                p = g.chance(60) ? bf(sign | 0x7f800000u | payload)
                                                 : bf(g.chance(50) ? sign | kInf : fb(rand_float(g, -4, 4)));
                            }
                        }
                        for (int i = 3; i > 0; --i) {
                            const int r = g.range(0, i);
                            const float t = px[i];
                            px[i] = px[r], px[r] = t;
                        }
                        const std::size_t top = (static_cast<std::size_t>(f) * c.nrows + 2 * j) * c.ncols + 2 * k;
                        c.in[top] = fb(px[0]), c.in[top + 1] = fb(px[1]);
                        c.in[top + c.ncols] = fb(px[2]), c.in[top + c.ncols + 1] = fb(px[3]);
                    }
        }
        std::int32_t blank = sweep || g.chance(40) ? kBlanks[sweep ? ti : g.next() % len(kBlanks)]
                                                   : g.range(-10, 10);
        /* pixels on either side of the blank's truncation interval */
        if (blank > INT_MIN && blank < (1 << 24) && blank > -(1 << 24)) {
            const float b = static_cast<float>(blank);
            const float near[] = {b, b + 0.5f, b - 0.5f, std::nextafter(b + 1.0f, -INFINITY),
                                  std::nextafter(b - 1.0f, INFINITY), b + 1.0f, b - 1.0f, -b};
            for (auto &w : c.in)
                if (g.chance(20))
                    w = fb(g.pick(near));
        }
        c.params = {static_cast<std::uint32_t>(blank)};
        if (n > 0 && g.chance(15))
            c.flags |= kInPlace;
        break;
    }
    default:
        die("unknown export");
    }
    return c;
}

} // namespace icv
