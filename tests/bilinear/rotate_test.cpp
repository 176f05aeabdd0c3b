// Rotate: right angles about (2, 2) worked out by hand, a zero angle as a
// copy, and general angles whose source positions are computed here from
// this target's own cos and sin (i386 and x86-64 glibc differ in the last
// bit for some arguments).
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "common.h"
#include "numeric.h"

namespace {

using bltest::kInf;
using bltest::kNaN;
using bltest::Shape;

std::vector<float> rotate(const Shape &s, const std::vector<float> &input, float c0, float c1,
                          float angle)
{
    const float center[2] = {c0, c1};
    return bltest::run(s, input, [&](const float *in, float *out) {
        return Rotate(s.nframes, s.nrows, s.ncols, in, center, angle, out);
    });
}

// With angle 0, cos = 1 and sin = 0: A = double((r - c0) + c0) = r and
// x = single((c - c1) + c1) = c exactly for any float centre of moderate
// size, so every element copies its pixel.
TEST(Rotate, ZeroAngleCopies)
{
    const Shape s{2, 5, 6};
    const std::vector<float> in = bltest::random_finite(s.size(), 31);
    const float centres[][2] = {{2, 2}, {1.5f, 2.5f}, {0, 0}, {-3.5f, 10}, {0.1f, 7.3f}};
    for (const auto &c : centres) {
        for (float angle : {0.0f, -0.0f}) {
            SCOPED_TRACE(testing::Message() << "centre " << c[0] << ", " << c[1] << " angle "
                                            << angle);
            EXPECT_BITS_ARRAY(in, rotate(s, in, c[0], c[1], angle));
        }
    }
}

// 5 x 5 frames holding 10i + j + 1 at (i, j), turned about (2, 2).
//  90: single(90 K) is just above pi/2; at (1, 2) and (2, 3) the error
//      terms (|cos| ~ 4.4e-8, 1 - sin ~ 1e-15) fall below half a float
//      spacing, so the sources are exactly (2, 3) and (3, 2).
// 180: at (0, 0), sin(single(pi)) ~ -8.7e-8 puts the column at
//      single(4 - 1.75e-7) = 4 - 2^-22: 2^-22 of in(4, 3) and 1 - 2^-22 of
//      in(4, 4).  With -1 and 1 there: -2^-22 + (1 - 2^-22) = 1 - 2^-21.
//      A radians value kept in double (cos = -1, sin ~ 1.2e-16) would give
//      column 4 and 1.0.
// 270: at (0, 0) the column is ~ -2.4e-8, above -2^-25, so its fraction
//      rounds to 1: the cell is columns -1 and 0 and the element is in(4, 0)
//      = 41.  The NaN at (4, 1) shows that column 1 is not a tap; a radians
//      value kept in double gives column +3.7e-16 and reads it.
struct Poke {
    int r, c;  // r < 0: none
    float value;
};

struct RightAngleCase {
    const char *what;
    float angle;
    int r, c;
    Poke pokes[2];
    float expected;
};

const RightAngleCase right_angle_cases[] = {
    {"90: (1, 2) takes (2, 3)", 90, 1, 2, {{-1, 0, 0}, {-1, 0, 0}}, 24},
    {"90: (2, 3) takes (3, 2)", 90, 2, 3, {{-1, 0, 0}, {-1, 0, 0}}, 33},
    {"90: the centre stays", 90, 2, 2, {{-1, 0, 0}, {-1, 0, 0}}, 23},
    {"180: (0, 0) mixes (4, 3) and (4, 4)", 180, 0, 0, {{4, 3, -1}, {4, 4, 1}}, 0x1.fffffp-1f},
    {"270: (0, 0) takes (4, 0)", 270, 0, 0, {{4, 1, kNaN}, {-1, 0, 0}}, 41},
};

TEST(Rotate, RightAnglesAboutTwoTwo)
{
    const Shape s{1, 5, 5};
    for (const RightAngleCase &k : right_angle_cases) {
        SCOPED_TRACE(k.what);
        std::vector<float> in = bltest::ramp(5, 5, 10, 1);
        for (const Poke &p : k.pokes)
            if (p.r >= 0)
                in[p.r * 5 + p.c] = p.value;
        EXPECT_VALUE(k.expected, rotate(s, in, 2, 2, k.angle)[k.r * 5 + k.c]);
    }
}

// The source position of (r, c), from this target's cos and sin of the
// single-precision radians value: A and B rounded to double (unless asked
// not to), the sums in the order y = sin * dc + A and x = cos * dc + B.
std::pair<float, float> rotated(float angle, float c0, float c1, int r, int c,
                                bool round_to_double = true)
{
    const float theta = ic::to_single(static_cast<long double>(angle) * 0.017453292519943295);
    const long double ct = std::cos(static_cast<double>(theta));
    const long double st = std::sin(static_cast<double>(theta));
    const long double dr = static_cast<long double>(r) - c0;
    const long double dc = static_cast<long double>(c) - c1;
    long double a = ct * dr + c0;
    long double b = c1 - st * dr;
    if (round_to_double) {
        a = ic::to_double(a);
        b = ic::to_double(b);
    }
    return {ic::to_single(st * dc + a), ic::to_single(ct * dc + b)};
}

TEST(Rotate, GeneralAnglesSampleTheirPositions)
{
    const Shape s{2, 6, 7};
    const std::vector<float> in = bltest::random_moderate(s.size(), 99);
    const float angles[] = {30, -45, 123.25f, 1e-3f, 359, 7.5f, 90, 180, 270, -1000};
    const float centres[][2] = {{2, 2}, {3.5f, 1.25f}, {-1, 8}, {2.5f, 3.1f}};
    for (float angle : angles) {
        for (const auto &c : centres) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " centre " << c[0] << ", "
                                            << c[1]);
            const auto expected = bltest::sampled_at(
                s, in, [&](int r, int col) { return rotated(angle, c[0], c[1], r, col); });
            EXPECT_BITS_ARRAY(expected, rotate(s, in, c[0], c[1], angle));
        }
    }
}

// Elements where rounding A or B to double changes the position: on the
// centre's column (dc = 0) the coordinate is single(double(v)), and these
// v lie within half a double unit of a midpoint between two floats, so
// the double rounding lands on the midpoint and the tie goes to the even
// float, while v itself rounds to the other one.  Found by a search; each
// case checks on this target that it still tells the two apart, and that
// the random frame shows the difference.
struct DoubleRoundingCase {
    const char *what;
    float angle, c0, c1;
    int r, c;
};

const DoubleRoundingCase double_rounding_cases[] = {
    {"row intermediate A", 0x1.6621fp+6f, 0x1.333334p-2f, 7, 7, 7},
    {"row intermediate A, far from the centre", 0x1.d67d1p+6f, 0x1.9a051p+4f, 0, 10, 0},
    {"column intermediate B at 270", 270, 0x1.263e22p+4f, 10, 41, 10},
};

TEST(Rotate, IntermediatesAreRoundedToDouble)
{
    const int n = 48;
    const Shape s{1, n, n};
    const std::vector<float> in = bltest::random_moderate(s.size(), 7);
    for (const DoubleRoundingCase &k : double_rounding_cases) {
        SCOPED_TRACE(k.what);
        const auto p = rotated(k.angle, k.c0, k.c1, k.r, k.c);
        const auto q = rotated(k.angle, k.c0, k.c1, k.r, k.c, false);
        ASSERT_TRUE(p != q) << "the double rounding no longer matters here";
        const float want = bltest::probe(n, n, in, p.first, p.second);
        ASSERT_NE(ictest::bits_of(want),
                  ictest::bits_of(bltest::probe(n, n, in, q.first, q.second)));
        EXPECT_BITS(want, rotate(s, in, k.c0, k.c1, k.angle)[s.at(0, k.r, k.c)]);
    }
}

// A NaN or infinite angle or centre makes every position NaN or infinite:
// no tap may read the all-NaN input, and every element is +0.
TEST(Rotate, NonFiniteAngleOrCentreGivesZero)
{
    const Shape s{2, 4, 5};
    const std::vector<float> nan(s.size(), kNaN);
    const std::vector<float> zero(s.size(), 0.0f);
    const float cases[][3] = {
        {2, 2, kNaN}, {2, 2, kInf}, {2, 2, -kInf}, {kNaN, 2, 30}, {2, kNaN, 30},
        {kInf, 2, 0}, {2, -kInf, 0}, {-kInf, 2, 90}, {2, kInf, 45},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "centre " << k[0] << ", " << k[1] << " angle " << k[2]);
        EXPECT_BITS_ARRAY(zero, rotate(s, nan, k[0], k[1], k[2]));
    }
}

TEST(Rotate, EmptyShapesTouchNothing)
{
    const float center[2] = {1, 1};
    const int shapes[][3] = {{0, 2, 2}, {-1, 2, 2}, {2, 0, 2}, {2, -3, 2}, {2, 2, 0}, {2, 2, INT_MIN}};
    for (const auto &sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh[0] << " x " << sh[1] << " x " << sh[2]);
        EXPECT_EQ(0, Rotate(sh[0], sh[1], sh[2], nullptr, center, 30, nullptr));
    }
}

} // namespace
