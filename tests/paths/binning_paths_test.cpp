// Binning2x2: the AVX2 path against the scalar reference, every output bit
// compared (NaN payloads too).  The shapes give rows of whole groups of
// eight blocks and tails of every length; the pixels reach each way the
// fast path settles a block (exact sums, a rounding interval, blanks) and
// each way it must hand one back (midpoints missed by a double sum,
// infinities, NaNs meeting NaNs).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bits.h"
#include "guarded.h"
#include "paths.h"

namespace {

using ictest::from_bits;
using ictest::Guarded;
using Fn = int (*)(int, int, int, const float *, float *, int);

struct Shape {
    int nframes, nrows, ncols;
};

// w = ncols / 2 blocks per row: 8 .. 24 cover tails 0 .. 7 after one and
// two groups; odd ncols and nrows leave a column and a row unread; the
// narrow ones never reach a group; the last two rows hold more than one
// run of 32 groups (256 blocks), then a partial run and a tail.
// clang-format off
const Shape kShapes[] = {
    {1, 2, 16}, {1, 2, 17}, {2, 3, 18}, {1, 4, 20}, {2, 2, 22}, {1, 5, 25}, {1, 2, 26},
    {2, 3, 28}, {1, 2, 30}, {1, 4, 32}, {2, 2, 35}, {1, 3, 36}, {1, 2, 38}, {3, 2, 40},
    {1, 5, 43}, {1, 2, 44}, {1, 2, 46}, {2, 4, 48}, {1, 3, 49}, {1, 6, 200}, {1, 1, 40},
    {2, 40, 1}, {1, 2, 2},  {2, 3, 15}, {3, 4, 14}, {2, 7, 33}, {1, 2, 600}, {2, 3, 1041},
};
// clang-format on

const std::uint32_t kSpecials[] = {
    0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd00001u, // quiet NaNs, several payloads
    0x7f800001u, 0x7fa00000u, 0xff812345u,              // signalling NaNs
    0x7f800000u, 0xff800000u,                           // infinities
    0x00000001u, 0x807fffffu, 0x00400000u,              // subnormals
    0x00000000u, 0x80000000u,                           // zeros
    0x7f7fffffu, 0xff7fffffu,                           // largest finite
    0x4f000000u, 0xcf000000u, 0x4effffffu, 0xceffffffu, // 2^31, -2^31 and their neighbours
    0x7149f2cau, 0x0e6ee173u,                           // 1e30, 1e-30
};

const std::uint32_t kTiny[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u,
                               0x00000003u, 0x807fffffu, 0x00800000u};

enum class Pixels {
    kUniform,   // [-100, 100): exact sums, a third of them on a midpoint
    kSpread,    // exponents -40 .. 40: sums a double may round
    kAnyBits,   // random bit patterns: every class of float
    kSpecials,  // mostly specials, so NaNs meet NaNs and infinities meet
    kMidpoints, // blocks whose mean lies on or a hair from a midpoint
    kZeros,     // mostly signed zeros and subnormals
    kSparse,    // uniform with a rare special, so some runs of groups are plain and some not
    kHuge,      // magnitudes 2^31 to 2^33, which convert to -2^31
    kNearMax,   // magnitudes 2^101 to 2^127 with infinities and NaNs: within 27 binades
    kCancel,    // one spread of 28 to 38 binades a cube, a double sum rounds, near midpoints
};
const Pixels kAllPixels[] = {
    Pixels::kUniform, Pixels::kSpread, Pixels::kAnyBits, Pixels::kSpecials, Pixels::kMidpoints,
    Pixels::kZeros,   Pixels::kSparse, Pixels::kHuge,    Pixels::kNearMax,  Pixels::kCancel};

float random_exponent(std::mt19937 &gen, int lo, int hi)
{
    const float m = 1.0f + static_cast<float>(gen() >> 9) * 0x1p-23f;
    const float v =
        std::ldexp(m, lo + static_cast<int>(gen() % static_cast<unsigned>(hi - lo + 1)));
    return gen() % 2 ? -v : v;
}

// Four pixels a, b, c, d in a shuffled order with a + b + c + d equal to
// a + U(k + 1/2) + d, U the unit in the last place of a: the quarter sum
// then lies on a midpoint between two singles, offset by d.  A d of
// U 2^-40 or less is lost by a double sum and kept by an extended one.
void midpoint_block(std::mt19937 &gen, float px[4])
{
    const float a = random_exponent(gen, -20, 20);
    const double u = std::ldexp(1.0, std::ilogb(a) - 23);
    const int k = static_cast<int>(gen() % 7) - 3;
    const float c = static_cast<float>(u * 0x1p-20 * (static_cast<int>(gen() % 2047) - 1023));
    const float b = static_cast<float>(u * (k + 0.5) - c); // exact: a multiple of u 2^-20 below 4u
    static const int kOffsets[] = {0, 0, -22, -24, -29, -30, -40, -64};
    const int e = kOffsets[gen() % 8];
    const float d = e == 0 ? 0.0f : static_cast<float>((gen() % 2 ? -u : u) * std::ldexp(1.0, e));
    float v[4] = {a, b, c, d};
    std::shuffle(v, v + 4, gen);
    for (int i = 0; i < 4; ++i)
        px[i] = v[i];
}

// a + b on a midpoint, as above, and c + d = m ulp(c) with c about
// 2^-spread a: the sum a + b + m ulp(c) needs more than 53 bits, so a
// double sum rounds it, and the order of the additions can decide on
// which side of the midpoint it lands.
void cancel_block(std::mt19937 &gen, int size, int spread, float px[4])
{
    const float a = std::ldexp(1.0f + static_cast<float>(gen() >> 9) * 0x1p-23f, size);
    const double u = std::ldexp(1.0, size - 23);
    const float b = static_cast<float>(u * (static_cast<int>(gen() % 7) - 3 + 0.5));
    const float c = std::ldexp(1.0f + static_cast<float>(gen() >> 9) * 0x1p-23f, size - spread);
    float d = -c;
    for (int m = static_cast<int>(gen() % 7) - 3; m != 0; m += m > 0 ? -1 : 1)
        d = std::nextafter(d, m > 0 ? 0.0f : -1.0f);
    float v[4] = {gen() % 2 ? a : -a, b, c, d};
    std::shuffle(v, v + 4, gen);
    for (int i = 0; i < 4; ++i)
        px[i] = v[i];
}

std::vector<float> make_cube(const Shape &s, Pixels kind, int blank, std::uint32_t seed)
{
    const std::size_t n = static_cast<std::size_t>(s.nframes) * s.nrows * s.ncols;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float &x : v) {
        switch (kind) {
        case Pixels::kUniform:
            x = uniform(gen);
            break;
        case Pixels::kSpread:
            x = random_exponent(gen, -40, 40);
            break;
        case Pixels::kAnyBits:
            x = from_bits(static_cast<std::uint32_t>(gen()));
            break;
        case Pixels::kSpecials:
            x = gen() % 4 ? from_bits(kSpecials[gen() % (sizeof kSpecials / sizeof kSpecials[0])])
                          : uniform(gen);
            break;
        case Pixels::kZeros:
            x = from_bits(kTiny[gen() % (sizeof kTiny / sizeof kTiny[0])]);
            break;
        case Pixels::kMidpoints:
            x = 0;
            break;
        case Pixels::kSparse:
            x = gen() % 400
                    ? uniform(gen)
                    : from_bits(kSpecials[gen() % (sizeof kSpecials / sizeof kSpecials[0])]);
            break;
        case Pixels::kHuge:
            x = random_exponent(gen, 31, 32);
            break;
        case Pixels::kNearMax: {
            // No zeros: all of a run's magnitudes are then too large to
            // truncate to any blank but -2^31.
            x = gen() % 10 < 7 ? random_exponent(gen, 101, 127)
                               : from_bits(kSpecials[gen() % 9]); // NaNs, infinities
            break;
        }
        case Pixels::kCancel:
            x = 0;
            break;
        }
        // A few pixels that match a blank that floats can hold.
        if (blank != INT_MIN && std::abs(blank) < (1 << 24) && gen() % 24 == 0)
            x = static_cast<float>(blank) + (blank < 0 ? -0.5f : 0.5f);
    }
    // A spread and a size for the whole cube, so that whole runs of groups
    // share them.
    const int spread = 28 + static_cast<int>(seed % 11);
    const int size = static_cast<int>(seed % 21) - 10;
    if (kind == Pixels::kMidpoints || kind == Pixels::kCancel) {
        const int w = s.ncols / 2;
        for (int f = 0; f < s.nframes; ++f)
            for (int j = 0; j < s.nrows / 2; ++j)
                for (int k = 0; k < w; ++k) {
                    float px[4];
                    if (kind == Pixels::kMidpoints)
                        midpoint_block(gen, px);
                    else
                        cancel_block(gen, size, spread, px);
                    const std::size_t top =
                        (static_cast<std::size_t>(f) * s.nrows + 2 * j) * s.ncols + 2 * k;
                    v[top] = px[0], v[top + 1] = px[1];
                    v[top + s.ncols] = px[2], v[top + s.ncols + 1] = px[3];
                }
    }
    return v;
}

std::size_t out_size(const Shape &s)
{
    if (s.nframes <= 0 || s.nrows / 2 <= 0 || s.ncols / 2 <= 0)
        return 0;
    return static_cast<std::size_t>(s.nframes) * (s.nrows / 2) * (s.ncols / 2);
}

// Separate arrays: the input read-only and the output both against guard
// pages, so a read or write outside them faults.
std::vector<float> run_separate(Fn fn, const Shape &s, const std::vector<float> &cube, int blank)
{
    Guarded in(cube.size()), out(out_size(s));
    in.fill(cube);
    in.protect_read_only();
    EXPECT_EQ(0, fn(s.nframes, s.nrows, s.ncols, in.data(), out.data(), blank));
    return out.values();
}

// out == in: the whole array afterwards.
std::vector<float> run_in_place(Fn fn, const Shape &s, const std::vector<float> &cube, int blank)
{
    Guarded both(cube.size());
    both.fill(cube);
    EXPECT_EQ(0, fn(s.nframes, s.nrows, s.ncols, both.data(), both.data(), blank));
    return both.values();
}

// The AVX2 path gives the scalar bits, into a separate output and in place.
void expect_same_bits(const ictest::PathPair<Fn> &fn, const Shape &s,
                      const std::vector<float> &cube, int blank)
{
    EXPECT_BITS_ARRAY(run_separate(fn.scalar, s, cube, blank),
                      run_separate(fn.avx2, s, cube, blank));
    EXPECT_BITS_ARRAY(run_in_place(fn.scalar, s, cube, blank),
                      run_in_place(fn.avx2, s, cube, blank));
}

// Blanks: none matched; matched by x.5 pixels; matched by every NaN,
// infinity and huge pixel; matched by every pixel below 1 in magnitude;
// and the largest float below 2^31 (0x4effffff) and its negative.
const int kBlanks[] = {1000, 5, -7, INT_MIN, 0, 2147483520, -2147483520};

TEST(Binning2x2Paths, SameBitsOnEveryShapeAndPixelKind)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<Fn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    std::uint32_t seed = 1;
    for (const Shape &s : kShapes)
        for (Pixels kind : kAllPixels)
            for (int blank : kBlanks) {
                SCOPED_TRACE(testing::Message()
                             << s.nframes << " x " << s.nrows << " x " << s.ncols << ", pixels "
                             << static_cast<int>(kind) << ", blank " << blank << ", seed " << seed);
                const std::vector<float> cube = make_cube(s, kind, blank, seed++);
                expect_same_bits(fn, s, cube, blank);
            }
}

// Many seeds on one row of 3 groups and a tail of 5, for the kinds where
// a block that needs the reference is rare enough to be missed by a few
// cubes: wide spreads, midpoints, random bits.
TEST(Binning2x2Paths, SameBitsOnManySeeds)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<Fn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const Shape s = {2, 4, 58};
    for (Pixels kind : {Pixels::kSpread, Pixels::kMidpoints, Pixels::kAnyBits})
        for (std::uint32_t seed = 1000; seed < 1400; ++seed) {
            SCOPED_TRACE(testing::Message()
                         << "pixels " << static_cast<int>(kind) << ", seed " << seed);
            const std::vector<float> cube = make_cube(s, kind, 1000, seed);
            EXPECT_BITS_ARRAY(run_separate(fn.scalar, s, cube, 1000),
                              run_separate(fn.avx2, s, cube, 1000));
        }
}

// A run of groups whose sums are all exact skips the blank test in every
// group with no magnitude in [|blank|, |blank| + 1).  Pixels on either
// side of both ends of that window, of either sign, planted in such runs
// (the other pixels all above or all below the window, within 14 binades,
// so that a group's largest or smallest magnitude is the planted one), for
// blanks of every kind: small, zero, beyond 2^24 where the window holds one
// float or none, near 2^31 and -2^31 itself.  Zeros now and then make a
// run look for its smallest nonzero magnitude again.
TEST(Binning2x2Paths, SameBitsAtTheEdgesOfTheBlankWindow)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<Fn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const int blanks[] = {5,        -7,        0,          1000,        -32768, INT_MIN,
                          16777217, -16777217, 2147483520, -2147483520, INT_MAX};
    const Shape s = {2, 4, 2 * 8 * 40 + 6}; // a run of 32 groups, one of 8, a tail of 3
    for (int blank : blanks) {
        const double b = std::fabs(static_cast<double>(blank));
        const float ends[] = {static_cast<float>(b), static_cast<float>(b + 1)};
        std::vector<float> edges;
        for (float e : ends)
            for (float v : {std::nextafter(e, 0.0f), e, std::nextafter(e, INFINITY)})
                edges.insert(edges.end(), {v, -v});
        const int binade = b < 1 ? 0 : std::ilogb(b);
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(testing::Message() << "blank " << blank << ", seed " << seed);
            std::mt19937 gen(seed);
            std::vector<float> cube(static_cast<std::size_t>(s.nframes) * s.nrows * s.ncols);
            const bool above = seed % 2 != 0; // 2^(binade + 2) > |blank| + 1
            for (float &x : cube)
                x = above ? random_exponent(gen, binade + 2, binade + 14)
                          : random_exponent(gen, binade - 13, binade - 1);
            for (std::size_t group = 0; group < cube.size() / 16; ++group) {
                const unsigned roll = gen() % 60;
                if (roll < 20)
                    cube[16 * group + gen() % 16] = edges[gen() % edges.size()];
                else if (roll == 20)
                    cube[16 * group + gen() % 16] = gen() % 2 ? 0.0f : -0.0f;
            }
            expect_same_bits(fn, s, cube, blank);
        }
    }
}

// An output of 16 MiB or more is stored past the caches where the common
// case stores it, in 256- or 128-bit pieces as its alignment allows, plain
// where it allows neither.  One such cube, rows of whole runs and a tail,
// blanks in the pixels' range and now and then a special (so that runs of
// every kind mix the two kinds of store), with the output at each offset
// from a 32-byte boundary, and in place with the cube at two of them.
TEST(Binning2x2Paths, SameBitsWhereTheOutputIsStreamed)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<Fn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const Shape s = {16, 1026, 1030}; // 513 x 515 blocks a frame: 16.9 MB out
    const int blank = 5;
    const std::vector<float> cube = make_cube(s, Pixels::kSparse, blank, 99);
    const std::size_t m = out_size(s);
    ASSERT_GE(m * sizeof(float), std::size_t{16} << 20);
    // The first element at `offset` floats past a 32-byte boundary of v.
    const auto placed = [](std::vector<float> &v, int offset) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(v.data());
        return v.data() + ((32 - at % 32) % 32) / sizeof(float) + offset;
    };
    std::vector<float> want(m);
    fn.scalar(s.nframes, s.nrows, s.ncols, cube.data(), want.data(), blank);
    for (int offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(testing::Message() << "output " << 4 * offset << " bytes past 32");
        std::vector<float> buffer(m + 16);
        float *out = placed(buffer, offset);
        fn.avx2(s.nframes, s.nrows, s.ncols, cube.data(), out, blank);
        EXPECT_BITS_ARRAY(want, std::vector<float>(out, out + m));
    }
    for (int offset : {0, 4}) {
        SCOPED_TRACE(testing::Message() << "in place, " << 4 * offset << " bytes past 32");
        std::vector<float> buffer(cube.size() + 16);
        float *both = placed(buffer, offset);
        std::copy(cube.begin(), cube.end(), both);
        fn.avx2(s.nframes, s.nrows, s.ncols, both, both, blank);
        EXPECT_BITS_ARRAY(want, std::vector<float>(both, both + m));
    }
}

} // namespace
