// Scale against frames and positions worked out by hand (the positions of
// the inexact cases were derived with exact rational arithmetic that rounds
// to the extended, double and single formats step by step).
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "common.h"

namespace {

using bltest::kInf;
using bltest::kNaN;
using bltest::Shape;

std::vector<float> scale(const Shape &s, const std::vector<float> &input, float c0, float c1,
                         float factor)
{
    const float center[2] = {c0, c1};
    return bltest::run(s, input, [&](const float *in, float *out) {
        return Scale(s.nframes, s.nrows, s.ncols, in, center, factor, out);
    });
}

// (r - c0) / 1 + c0 is r exactly for a float centre of moderate size.
TEST(Scale, UnitFactorCopies)
{
    const Shape s{2, 5, 6};
    const std::vector<float> in = bltest::random_finite(s.size(), 41);
    const float centres[][2] = {{2, 2}, {1.5f, 2.5f}, {0, 0}, {-3.5f, 10}, {0.1f, 7.3f}};
    for (const auto &c : centres) {
        SCOPED_TRACE(testing::Message() << "centre " << c[0] << ", " << c[1]);
        EXPECT_BITS_ARRAY(in, scale(s, in, c[0], c[1], 1));
    }
}

// Whole 5 x 5 frames, each element given by a rule on the input.
using Rule = float (*)(const std::vector<float> &in, int r, int c);

float at(const std::vector<float> &in, int nrows, int ncols, int r, int c)
{
    if (r < 0 || r >= nrows || c < 0 || c >= ncols)
        return 0.0f;
    return in[r * ncols + c];
}

struct FrameCase {
    const char *what;
    int nrows, ncols;
    float c0, c1, factor;
    bool ramp;  // the frame 16i + j (else random values)
    Rule rule;
};

const FrameCase frame_cases[] = {
    // Sources (r/2 + 1, c/2 + 1): on the linear frame 16i + j every mix
    // is 16y + x = 17 + 8r + c/2, exact with weights in quarters, tap by
    // tap.  out(0, 0) = in(1, 1); out(1, 1) is the four-tap mean.
    {"2 about (2, 2)", 5, 5, 2, 2, 2, true,
     [](const std::vector<float> &, int r, int c) { return 17.0f + 8.0f * r + 0.5f * c; }},
    // Sources (2r - 2, 2c - 2): rows and columns 0 and 4 fall outside
    // (-2 and 6), the rest are pixels.
    {"0.5 about (2, 2)", 5, 5, 2, 2, 0.5f, false,
     [](const std::vector<float> &in, int r, int c) {
         return (r == 0 || r == 4 || c == 0 || c == 4) ? 0.0f
                                                       : at(in, 5, 5, 2 * r - 2, 2 * c - 2);
     }},
    {"-1 about (2, 2): point reflection", 5, 5, 2, 2, -1, false,
     [](const std::vector<float> &in, int r, int c) { return at(in, 5, 5, 4 - r, 4 - c); }},
    // Sources (2 - r, 3 - c): row 3 maps to -1, where only zero-weight
    // taps pass (+0).
    {"-1 about (1, 1.5) in 4 x 4", 4, 4, 1, 1.5f, -1, false,
     [](const std::vector<float> &in, int r, int c) { return at(in, 4, 4, 2 - r, 3 - c); }},
    // Every quotient is 0 (or -0): the source is the centre itself.
    {"infinite factor samples the centre", 5, 5, 2, 2, kInf, true,
     [](const std::vector<float> &, int, int) { return 34.0f; }},
    // The centre (1.5, 2.5) of the linear frame: 16 * 1.5 + 2.5.
    {"infinite factor, half-pixel centre", 5, 5, 1.5f, 2.5f, kInf, true,
     [](const std::vector<float> &, int, int) { return 26.5f; }},
    {"-infinity as well", 5, 5, 1.5f, 2.5f, -kInf, true,
     [](const std::vector<float> &, int, int) { return 26.5f; }},
};

TEST(Scale, HandWorkedFrames)
{
    for (const FrameCase &k : frame_cases) {
        SCOPED_TRACE(k.what);
        const Shape s{1, k.nrows, k.ncols};
        const std::vector<float> in =
            k.ramp ? bltest::ramp(k.nrows, k.ncols, 16, 0) : bltest::random_moderate(s.size(), 3);
        std::vector<float> expected(s.size());
        for (int r = 0; r < k.nrows; ++r)
            for (int c = 0; c < k.ncols; ++c)
                expected[s.at(0, r, c)] = k.rule(in, r, c);
        EXPECT_BITS_ARRAY(expected, scale(s, in, k.c0, k.c1, k.factor));
    }
}

// Factor 3 about (2, 2): the rows (and columns) 0..4 map to
// single(ext(ext(-2/3) + 2)) = single(4/3) and so on: 4/3, 5/3, 2, 7/3 and
// 8/3, each rounded from a value far from a tie.
TEST(Scale, FactorThreeSamplesThirds)
{
    const float third[5] = {0x1.555556p+0f, 0x1.aaaaaap+0f, 2.0f, 0x1.2aaaaap+1f,
                            0x1.555556p+1f};
    const Shape s{2, 5, 5};
    const std::vector<float> in = bltest::random_moderate(s.size(), 8);
    const auto expected = bltest::sampled_at(
        s, in, [&](int r, int c) { return std::make_pair(third[r], third[c]); });
    EXPECT_BITS_ARRAY(expected, scale(s, in, 2, 2, 3));
}

// Factors 1/2 and 1/4 spread eight neighbouring output columns over 15 and
// 29 input columns, which the fast paths load in two or four parts of
// eight; x = single((c - c1) / f + c1) is (c - c1) 2 + c1 or (c - c1) 4 + c1
// exactly for these centres, and likewise y.  Widths 32 and 64 put a group
// whose right taps end on the last column, so that a part loaded one
// column too far reads past the input (which ends at a guard page) on the
// last row, which centre row 0 (f = 1/2) and -1 (f = 1/4) reach.
TEST(Scale, FactorsBelowOneSampleTheirPositionsAtTheRightEdge)
{
    struct Case {
        float factor;
        int ncols;
    } const cases[] = {{0.5f, 32}, {0.5f, 33}, {0.5f, 40}, {0.25f, 64}, {0.25f, 65}, {0.25f, 72}};
    const float column_centres[] = {0.0f, 0.5f, -0.25f, 3.0f};
    for (const Case &k : cases)
        for (float c1 : column_centres)
            for (float c0 : {0.0f, -1.0f}) {
                SCOPED_TRACE(testing::Message() << "factor " << k.factor << " ncols " << k.ncols
                                                << " centre " << c0 << ", " << c1);
                const Shape s{1, 4, k.ncols};
                const std::vector<float> in = bltest::random_finite(s.size(), 17);
                const float m = 1.0f / k.factor; /* 2 or 4, exact */
                const auto expected = bltest::sampled_at(s, in, [&](int r, int c) {
                    return std::make_pair((static_cast<float>(r) - c0) * m + c0,
                                          (static_cast<float>(c) - c1) * m + c1);
                });
                EXPECT_BITS_ARRAY(expected, scale(s, in, c0, c1, k.factor));
            }
}

// The quotient is formed by division, element by element.  With
// factor = 0x1.13796p+0 and c0 = -0x1.a4a92p-40, row 2 has
//   d = 2 - c0 (exact), q = d / factor rounded to extended, and
//   q + c0 = 0x1.dbce1dp+0 exactly: midway between two floats,
// which rounds to the even 0x1.dbce1cp+0.  Multiplying d by the reciprocal
// of factor, rounded to extended, double or single, misses the midpoint by
// at least one unit of the extended format and rounds up to 0x1.dbce1ep+0.
// Only input row 2 is non-zero (1.0), so out(2, 0) is the row fraction:
// 0x1.dbce1cp+0 - 1 = 0x1.b79c38p-1 (0x1.b79c3cp-1 from a reciprocal).
TEST(Scale, DividesByTheFactorItself)
{
    const Shape s{1, 3, 1};
    const std::vector<float> in = {0, 0, 1};
    const std::vector<float> out = scale(s, in, -0x1.a4a92p-40f, 0, 0x1.13796p+0f);
    EXPECT_BITS(0x1.b79c38p-1f, out[2]);
}

// factor 0 sends every position to an infinity, or to NaN on the centre;
// NaN factors and non-finite centres make NaN or infinite positions, and a
// subnormal factor quotients beyond the float range, which round to
// infinities.  The
// input is all NaN: one tap read would show.
TEST(Scale, DegenerateFactorsAndCentresGiveZero)
{
    const Shape s{2, 5, 5};
    const std::vector<float> nan(s.size(), kNaN);
    const std::vector<float> zero(s.size(), 0.0f);
    const float cases[][3] = {
        {2, 2, 0},       {2, 2, -0.0f},   {1.5f, 2.5f, 0}, {2, 2, kNaN},   {kNaN, 2, 2},
        {2, kNaN, 0.5f}, {kInf, 2, 2},    {2, -kInf, 2},   {kInf, kInf, -1}, {2.5f, 2.5f, 1e-40f},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "centre " << k[0] << ", " << k[1] << " factor "
                                        << k[2]);
        EXPECT_BITS_ARRAY(zero, scale(s, nan, k[0], k[1], k[2]));
    }
}

TEST(Scale, EmptyShapesTouchNothing)
{
    const float center[2] = {1, 1};
    const int shapes[][3] = {{0, 2, 2}, {-1, 2, 2}, {2, 0, 2}, {2, -3, 2}, {2, 2, 0}, {2, 2, INT_MIN}};
    for (const auto &sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh[0] << " x " << sh[1] << " x " << sh[2]);
        EXPECT_EQ(0, Scale(sh[0], sh[1], sh[2], nullptr, center, 2, nullptr));
    }
}

} // namespace
