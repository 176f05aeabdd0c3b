// Each fast path of libbilinear (AVX2, AVX-512) against its
// scalar reference: the same cubes and parameters through both pinned
// builds, every output bit compared, NaN payloads included.  The inputs lean on what the fast path
// settles differently: row lengths around its groups of eight and sixteen,
// sample windows at the frame edges, coordinates and tap sums next to
// single-precision midpoints (which its bound must hand to the reference),
// NaN, infinite and subnormal samples, and parameters that send every
// position to infinity or NaN.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "paths.h"

namespace {

using ictest::from_bits;

using Shift = int (*)(int, int, int, const float *, const float *, float *);
using Turn = int (*)(int, int, int, const float *, const float *, float, float *);
using Tilt = int (*)(int, int, int, const float *, float, float, float *);

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Shape {
    int nframes, nrows, ncols;
    std::size_t size() const { return static_cast<std::size_t>(nframes) * nrows * ncols; }
};

// Odd widths on both sides of 8 and 16, single rows and columns, one
// frame long enough that rows cross many sample windows, and one tall
// enough that row coordinates past 512 keep only 14 fraction bits, as in
// a full-size frame (short weights for any shift), and one whose
// coordinates from 64 on keep 18 fraction bits (short weights for whole
// numbers below 2^16), and one of whole blocks of Tilt_spectrum's strips
// (24 columns on AVX2, 32 on AVX-512), whose last lanes' right neighbours
// lie past the frame.
const Shape kShapes[] = {{1, 1, 1},  {1, 1, 13}, {1, 13, 1},   {2, 7, 9},    {1, 17, 33},
                         {3, 5, 8},  {1, 9, 16}, {1, 4, 17},   {2, 31, 23},  {1, 64, 67},
                         {1, 2, 40}, {1, 40, 2}, {1, 24, 100}, {1, 530, 19}, {1, 72, 88},
                         {2, 20, 96}};

// Sample styles.
enum Style { kFinite, kSpecials, kSmallInts, kMidpointPairs, kCounts, kSkyCounts };

const std::uint32_t kSpecialBits[] = {
    0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fd23456u, 0xffa00001u, // NaNs, signalling too
    0x7f800000u, 0xff800000u,                                        // +-inf
    0x00000001u, 0x80000003u, 0x007fffffu, 0x00800000u,              // subnormal, smallest normal
    0x00000000u, 0x80000000u,                                        // +-0
    0x7f7fffffu, 0xff7fffffu,                                        // largest finite
};

std::vector<float> cube(const Shape &s, Style style, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::uniform_int_distribution<int> small(-6, 12), pct(0, 99);
    std::vector<float> v(s.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        switch (style) {
        case kFinite:
            v[k] = value(gen);
            break;
        case kSpecials:
            v[k] = pct(gen) < 15 ? from_bits(kSpecialBits[gen() % std::size(kSpecialBits)])
                                 : value(gen);
            break;
        case kSmallInts:
            v[k] = static_cast<float>(small(gen)) * (pct(gen) < 30 ? 0.25f : 1.0f);
            break;
        case kCounts:
            // Whole numbers of every size up to 2^24, as raw frames hold:
            // with them exact tap sums and exact ties are common.
            v[k] = static_cast<float>(gen() % (2u << (gen() % 24)));
            break;
        case kSkyCounts:
            // Raw counts of a sky: whole numbers below 2^16, mostly near
            // 1000.
            v[k] = static_cast<float>(pct(gen) < 5 ? gen() % 65536u : 900u + gen() % 300u);
            break;
        case kMidpointPairs: {
            // 4, 2^-22, 2^-22, 0 and their like: at fractions 0.5 and 0.25
            // the tap sums fall exactly on, or a hair beside, midpoints.
            const float pick[] = {4.0f, 0x1p-22f,  1.0f + 0x1p-23f, 0x1p-24f,
                                  3.0f, -0x1p-23f, 0x1.000002p+1f,  0x1.fffffep-1f};
            v[k] = pick[gen() % std::size(pick)];
            break;
        }
        }
    }
    return v;
}

// Runs one call through both paths on the same input and compares all bits.
// Both outputs start as a pattern no kernel writes, so an element one path
// skips shows too.
template <class Call> void same_on_both(const Shape &s, const std::vector<float> &in, Call call)
{
    const float mark = from_bits(0x7fa5a5a5u);
    std::vector<float> a(s.size(), mark), b(s.size(), mark);
    EXPECT_EQ(0, call(true, in.data(), a.data()));
    EXPECT_EQ(0, call(false, in.data(), b.data()));
    EXPECT_BITS_ARRAY(a, b);
}

const Style kStyles[] = {kFinite, kSpecials, kSmallInts, kMidpointPairs, kCounts, kSkyCounts};

// The scalar build and the build of the fast path under test.
template <class F> struct FastPair {
    F scalar = nullptr;
    F fast = nullptr;
    FastPair(const char *path, const char *symbol)
    {
        scalar = ictest::pinned_export<F>("bilinear", "scalar", symbol);
        fast = ictest::pinned_export<F>("bilinear", path, symbol);
    }
};

// The parameter is the fast path: "avx2" or "avx512".
class BilinearPaths : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override
    {
        IC_SKIP_WITHOUT_AVX2();
        if (std::string(GetParam()) == "avx512" && !ic::cpu_has_avx512())
            GTEST_SKIP() << "this CPU (or its OS) has no AVX-512 F, DQ, BW and VL";
    }
};

TEST_P(BilinearPaths, Translate)
{
    FastPair<Shift> f(GetParam(), "Translate");
    ASSERT_TRUE(f.scalar && f.fast);
    const float shifts[][2] = {{0, 0},
                               {0.5f, 0.25f},
                               {-0.5f, -0.5f},
                               {3.3f, -7.6f},
                               {1e-7f, -1e-7f},
                               {0x1p-25f, 0x1p-26f},
                               {-0x1p-24f, 0x1p-30f},
                               {0.1f, 0.7f},
                               {-2.75f, 5.125f},
                               {kNaN, 0.5f},
                               {0.5f, kNaN},
                               {kInf, 0},
                               {0, -kInf},
                               {3e9f, 0.5f},
                               {0.5f, -3e9f},
                               {-1e30f, 1e30f},
                               {1000, 0.5f},
                               {0, 1e-45f},
                               {-0.0f, -0.0f},
                               {0.5f, -(0.5f + 0x1p-19f)},
                               {1.0f - 0x1p-24f, 2.0f - 0x1p-22f},
                               {0.5f, 0.5f},
                               {0.5f, 0.0f},
                               {0.25f, 0.75f},
                               {-0.125f, 0.375f},
                               {0.37f, -1.61f},
                               {1e-6f, 1e-6f}};
    unsigned seed = 1;
    for (const Shape &s : kShapes)
        for (Style st : kStyles) {
            const std::vector<float> in = cube(s, st, seed++);
            for (const auto &sh : shifts) {
                SCOPED_TRACE(testing::Message()
                             << s.nframes << "x" << s.nrows << "x" << s.ncols << " style " << st
                             << " shift " << sh[0] << ", " << sh[1]);
                same_on_both(s, in, [&](bool fast, const float *i, float *o) {
                    return (fast ? f.fast : f.scalar)(s.nframes, s.nrows, s.ncols, i, sh, o);
                });
            }
        }
}

// Rotate and Scale share a signature: a centre and one float.
void turn_cases(Turn scalar, Turn fast, const std::vector<float> &params, unsigned seed)
{
    const float centres[][2] = {{0, 0},        {2, 2},
                                {2.5f, 3.25f}, {8.5f, 16.5f},
                                {-1, 40},      {1e-30f, -0.0f},
                                {1e20f, 1},    {kInf, 1},
                                {1, kNaN},     {2.0f + 0x1p-22f, 2.0f - 0x1p-22f}};
    for (const Shape &s : kShapes)
        for (Style st : kStyles) {
            const std::vector<float> in = cube(s, st, seed++);
            for (const auto &c : centres)
                for (float p : params) {
                    SCOPED_TRACE(testing::Message()
                                 << s.nframes << "x" << s.nrows << "x" << s.ncols << " style " << st
                                 << " centre " << c[0] << ", " << c[1] << " parameter " << p);
                    same_on_both(s, in, [&](bool on_fast, const float *i, float *o) {
                        return (on_fast ? fast : scalar)(s.nframes, s.nrows, s.ncols, i, c, p, o);
                    });
                }
        }
}

TEST_P(BilinearPaths, Rotate)
{
    FastPair<Turn> f(GetParam(), "Rotate");
    ASSERT_TRUE(f.scalar && f.fast);
    // Within 30 degrees of a quarter turn the lanes run down the columns
    // (up them where sin t > 0), eight rows at a time: 90, 270, 100, -80,
    // 120 and -95 take that path, the rows of kShapes not a multiple of
    // eight end a block early.
    turn_cases(f.scalar, f.fast, {0.0f,  -0.0f, 90.0f,  180.0f, 270.0f, 45.0f, -30.0f, 1e-7f,
                                  17.3f, -3.0f, 89.99f, 360.0f, 1e20f,  kInf,  kNaN,   0.5f,
                                  1.0f,  5.0f,  100.0f, -80.0f, 120.0f, -95.0f},
               100);
}

TEST_P(BilinearPaths, Scale)
{
    FastPair<Turn> f(GetParam(), "Scale");
    ASSERT_TRUE(f.scalar && f.fast);
    // 3 and 1/3 make quotients that are not binary fractions; 1.37 and
    // 0.7 give windows of several columns; 1e-30 and 1e-45 send positions
    // far out, 0 to infinity or NaN; 2, 4, 0.5 and 0.25 give dyadic
    // weights.
    turn_cases(f.scalar, f.fast,
               {0.0f,  -0.0f,  1.0f,   -1.0f, 2.0f, 3.0f,  1.0f / 3.0f, 0.5f, 1.37f, 0.7f,
                -2.5f, 1e-30f, 1e-45f, 1e30f, kInf, -kInf, kNaN,        4.0f, 0.25f, 1.3f},
               200);
}

TEST_P(BilinearPaths, TiltSpectrum)
{
    FastPair<Tilt> f(GetParam(), "Tilt_spectrum");
    ASSERT_TRUE(f.scalar && f.fast);
    // 15 and 22 degrees: eight lanes span three and four cell rows
    const float angles[] = {0.0f, 2.5f, -2.5f, 10.0f, 45.0f, -30.0f, 60.0f, 89.99f, 90.0f,
                            1e-7f, kInf, kNaN, 0.5f, 1.0f, 7.0f, 15.0f, -15.0f, 22.0f};
    const float pivots[] = {0.0f, 2.0f, 300.5f, -1.0f, 7.25f, 1e10f, kNaN, -kInf};
    unsigned seed = 300;
    for (const Shape &s : kShapes)
        for (Style st : kStyles) {
            const std::vector<float> in = cube(s, st, seed++);
            for (float a : angles)
                for (float p : pivots) {
                    SCOPED_TRACE(testing::Message()
                                 << s.nframes << "x" << s.nrows << "x" << s.ncols << " style " << st
                                 << " angle " << a << " pivot " << p);
                    same_on_both(s, in, [&](bool fast, const float *i, float *o) {
                        return (fast ? f.fast : f.scalar)(s.nframes, s.nrows, s.ncols, i, a, p, o);
                    });
                }
        }
}

// Down a column the cell row steps with the output row until the rounding
// of y moves it.  At column 30 here (c - pivot) t lies 2^-17 below 3: y =
// r + 3 - 2^-17 has cell row r + 2 while y keeps bits that fine, and
// rounds to r + 3 exactly once its last place is 2^-15 (y from 256 on).
// Lanes walked down the column that took every cell to step by one row
// would go on reading row r + 2 there; every pixel differs, so that shows.
TEST_P(BilinearPaths, TiltCellRowsFollowTheRounding)
{
    FastPair<Tilt> f(GetParam(), "Tilt_spectrum");
    ASSERT_TRUE(f.scalar && f.fast);
    const Shape s{1, 300, 72};
    std::vector<float> in(s.size());
    for (std::size_t k = 0; k < in.size(); ++k)
        in[k] = static_cast<float>((k * 37) % 1009) + 0.25f;
    auto at = [&](const std::vector<float> &v, int r, int c) {
        return v[static_cast<std::size_t>(r) * s.ncols + c];
    };
    for (float angle : {15.0f, -15.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        const double t = static_cast<float>(std::tan(angle * 0.017453292519943295));
        const float pivot = static_cast<float>(30.0 - (3.0 - 0x1p-17) / t);
        std::vector<float> ref(s.size());
        f.scalar(s.nframes, s.nrows, s.ncols, in.data(), angle, pivot, ref.data());
        // the fixture does what it says: a blend of rows 12 and 13 at the
        // top, row 293 itself at the bottom
        EXPECT_NE(ictest::bits_of(at(in, 13, 30)), ictest::bits_of(at(ref, 10, 30)));
        EXPECT_BITS(at(in, 293, 30), at(ref, 290, 30));
        same_on_both(s, in, [&](bool fast, const float *i, float *o) {
            return (fast ? f.fast : f.scalar)(s.nframes, s.nrows, s.ncols, i, angle, pivot, o);
        });
    }
}

// Tap sums a hair beside a midpoint, which a sum rounded to 53 bits first
// would round the wrong way (1 + 3 2^-24 - 2^-60 and its mirror): column
// fraction 0.5 + 2^-19, samples alternating 2 + 2^-22 + 2^-23 (tap 1 gives
// 1 + 2^-23) and +-2^-23 (1 - 2^-18) (tap 3 adds +-2^-24 (1 - 2^-36)).  The
// reference rounds these to 1 + 2^-23 and 1 + 2^-23 again; here the
// expectation is worked out by hand, not taken from either path.
TEST_P(BilinearPaths, TapSumNextToMidpoint)
{
    FastPair<Shift> f(GetParam(), "Translate");
    ASSERT_TRUE(f.scalar && f.fast);
    const float s1 = from_bits(0x40000021u); // (0.5 - 2^-19) s1 rounds to 1 + 2^-23
    for (float s3 : {from_bits(0x33ffffc0u), from_bits(0xb3ffffc0u)}) {
        const Shape s{1, 3, 31}; // x = c + 0.5 + 2^-19 is exact below c = 32
        std::vector<float> in(s.size());
        for (std::size_t k = 0; k < in.size(); ++k)
            in[k] = (k % s.ncols) % 2 == 0 ? s1 : s3;
        const float shift[2] = {0.0f, -(0.5f + 0x1p-19f)};
        std::vector<float> out(s.size());
        for (Shift fn : {f.scalar, f.fast}) {
            fn(s.nframes, s.nrows, s.ncols, in.data(), shift, out.data());
            // Even columns below the last: o = 1 + 2^-23, then o +- 2^-24
            // (1 - 2^-36) lies inside (o - 2^-24, o + 2^-24) and rounds to o.
            for (int r = 0; r < s.nrows; ++r)
                for (int c = 0; c + 1 < s.ncols; c += 2)
                    EXPECT_BITS(1.0f + 0x1p-23f, out[static_cast<std::size_t>(r) * s.ncols + c])
                        << (fn == f.fast ? GetParam() : "scalar") << " at " << r << ", " << c;
        }
    }
}

// Exact ties, rounded to even tap by tap: at the shift (0.5, 0.5) every
// weight is 1/4, and in row 1 of this frame the four taps read 4, 2^-22,
// 2^-22, 0 (odd columns) or 2^-22, 0, 4, 2^-22 (even columns).  Odd:
// 1, then 1 + 2^-24 twice, each a tie that rounds back to 1.  Even: 2^-24
// twice, then 1 + 2^-24 twice, ties again.  Every element of row 1 from
// column 1 on is 1.0 exactly; rounding once at the end would give
// 1 + 2^-23.  Worked out by hand, not taken from either path.
TEST_P(BilinearPaths, ExactTiesRoundToEven)
{
    FastPair<Shift> f(GetParam(), "Translate");
    ASSERT_TRUE(f.scalar && f.fast);
    const Shape s{1, 2, 37}; // groups of sixteen and eight and a tail
    std::vector<float> in(s.size());
    for (int c = 0; c < s.ncols; ++c) {
        in[c] = c % 2 == 0 ? 4.0f : 0x1p-22f;
        in[s.ncols + c] = c % 2 == 0 ? 0x1p-22f : 0.0f;
    }
    const float shift[2] = {0.5f, 0.5f};
    std::vector<float> out(s.size());
    for (Shift fn : {f.scalar, f.fast}) {
        fn(s.nframes, s.nrows, s.ncols, in.data(), shift, out.data());
        for (int c = 1; c < s.ncols; ++c)
            EXPECT_BITS(1.0f, out[s.ncols + c])
                << (fn == f.fast ? GetParam() : "scalar") << " at " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Avx2, BilinearPaths, ::testing::Values("avx2"));
#if defined(IC_HAVE_BILINEAR_AVX512)
INSTANTIATE_TEST_SUITE_P(Avx512, BilinearPaths, ::testing::Values("avx512"));
#endif

} // namespace
