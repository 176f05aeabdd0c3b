// The sampler, seen through Translate, and Translate itself, against values
// worked out by hand.  Each case's reasoning is in its comment or name.
#include <climits>
#include <cmath>
#include <vector>

#include "common.h"

namespace {

using bltest::kInf;
using bltest::kNaN;
using bltest::probe;
using bltest::Shape;
using bltest::translate;

// A 4 x 5 frame holding 1 .. 20 row by row: in(i, j) = 5i + j + 1.
std::vector<float> ramp_frame()
{
    std::vector<float> v(20);
    for (int k = 0; k < 20; ++k)
        v[k] = static_cast<float>(k + 1);
    return v;
}

struct PointCase {
    const char *what;
    float y, x;
    int poke_r, poke_c;  // one pixel replaced by poke (poke_r < 0: none)
    float poke;
    float expected;      // NaN: any NaN
};

const PointCase point_cases[] = {
    {"integral position copies its pixel", 2, 3, -1, 0, 0, 14},
    {"fraction only along the row axis", 1.5f, 3, -1, 0, 0, 11.5f},
    // taps (1,3) .5*.75, (2,3) .5*.75, (1,4) .5*.25, (2,4) .5*.25
    {"both fractions: weights from dy rows and dx columns", 1.5f, 3.25f, -1, 0, 0, 11.75f},
    {"zero-weight tap 3 reads a NaN", 2, 3, 2, 4, kNaN, kNaN},
    {"zero-weight tap 2 reads a NaN", 2, 3, 3, 3, kNaN, kNaN},
    {"zero-weight tap 4 reads a NaN", 2, 3, 3, 4, kNaN, kNaN},
    {"zero weight times infinity is NaN", 2, 3, 2, 4, -kInf, kNaN},
    {"the row above is not a tap", 2, 3, 1, 3, kNaN, 14},
    {"the column before is not a tap", 2, 3, 2, 2, kNaN, 14},
    // Only taps 2 (row 0, weight .5) and 4 (weight 0) lie in the frame; a
    // renormalising sampler would return in(0, 3) = 4.
    {"half a row above the frame", -0.5f, 3, -1, 0, 0, 2},
    {"a quarter row below the frame keeps 0.75", 3.25f, 1, -1, 0, 0, 12.75f},
    // Tap 3 is column 5, which does not exist: it must not wrap to (2, 0).
    {"a quarter column right of the frame keeps 0.75", 1, 4.25f, 2, 0, kNaN, 7.5f},
    {"row -1 exactly: only zero weights pass", -1, 2, -1, 0, 0, 0},
    {"column -1 exactly: only zero weights pass", 1, -1, -1, 0, 0, 0},
    // floor(-2^-25) = -1 and single(1 - 2^-25) = 1 (a tie, to even): the
    // cell is rows -1 and 0, and row 0 has full weight.  A cell taken by
    // truncation (row 0 and 1) would read the NaN in row 1.
    {"-2^-25 rounds its fraction up to 1", -0x1p-25f, 2, 1, 2, kNaN, 3},
    {"-2^-26 rounds its fraction up to 1", -0x1p-26f, 2, 1, 2, kNaN, 3},
    {"column -2^-25: fraction 1, column 0 with full weight", 2, -0x1p-25f, 2, 1, kNaN, 11},
    // single(1 - 2^-24) is exact: weight 1 - 2^-24 on in(0, 0) = 1.
    {"-2^-24 keeps its fraction", -0x1p-24f, 0, 1, 0, kNaN, 0x1.fffffep-1f},
    // The element starts at +0.0, and +0 + (1 * -0) is +0.
    {"a negative zero sample comes out as +0", 2, 3, 2, 3, -0.0f, 0.0f},
};

TEST(Sampler, PointsOfARampFrame)
{
    for (const PointCase &c : point_cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> frame = ramp_frame();
        if (c.poke_r >= 0)
            frame[c.poke_r * 5 + c.poke_c] = c.poke;
        EXPECT_VALUE(c.expected, probe(4, 5, frame, c.y, c.x));
    }
}

// Positions whose every tap lies outside the frame read nothing: the frame
// is all NaN, so one read of any weight would make the element NaN.
TEST(Sampler, PositionsOutsideTheFrameReadNothing)
{
    const float positions[][2] = {
        {-0x1.000002p0f, 2},  // just above row -1: rows -2 and -1
        {-7.5f, 2},  {4, 2},  {4.5f, 2},  {1, -1.5f}, {1, 5},   {1, 5.25f}, {-3, -3},
        {kNaN, 2},   {2, kNaN}, {kInf, 2}, {-kInf, 2}, {2, kInf}, {2, -kInf},
        {3e9f, 2},   {-3e9f, 2}, {2, 3e9f},
        {0x1p31f, 0},          // floor 2^31: out of range, not INT_MAX
        {-0x1p31f, 0},         // floor -2^31: in range, i0 = i1 - 1 = INT_MIN
        {0x1p32f, 0},          // a conversion that wraps modulo 2^32 would give row 0
        {0, 0x1p32f},          //   ... or column 0
        {-0x1p32f, 0},
        {0x1p100f, 0x1p100f},
    };
    const std::vector<float> nan_frame(20, kNaN);
    for (const auto &p : positions) {
        SCOPED_TRACE(testing::Message() << "y " << p[0] << ", x " << p[1]);
        EXPECT_BITS(0.0f, probe(4, 5, nan_frame, p[0], p[1]));
    }
}

// 2 x 2 frames sampled at their centre, dy = dx = 0.5: every weight is 0.25
// and the taps read (0,0), (1,0), (0,1), (1,1) in that order.  With 1.0 in
// the element after tap 1, adding 2^-24 is a tie that rounds back to 1.0,
// so the outcome shows where the element was rounded and in which order the
// taps came.
struct OrderCase {
    const char *what;
    float frame[4];  // (0,0) (0,1) (1,0) (1,1)
    float expected;
};

const OrderCase order_cases[] = {
    // taps add 1, 2^-24, 2^-24, 0: each small term rounds away.  Taking
    // taps 2 and 3 first, or rounding once at the end, gives 1 + 2^-23.
    {"two ties after 1.0", {4, 0x1p-22f, 0x1p-22f, 0}, 1.0f},
    // taps add 1, 2^-24 (tap 2, lost), 2^-23 (tap 3) = 1 + 2^-23.  Tap 3
    // before tap 2 makes 1 + 2^-23 + 2^-24, a tie that rounds to 1 + 2^-22,
    // and so does a single rounding at the end.
    {"tap 2 before tap 3", {4, 0x1p-21f, 0x1p-22f, 0}, 0x1.000002p0f},
    // taps add 1, 0, 2^-24 (tap 3, lost), 2^-23 (tap 4): tap 4 before tap 3
    // gives 1 + 2^-22.
    {"tap 3 before tap 4", {4, 0x1p-22f, 0, 0x1p-21f}, 0x1.000002p0f},
    // taps add 2^-24, 2^-24, 0, 1: the small terms make 2^-23 before the
    // 1.0 arrives.  Tap 4 first (reverse order) loses both: 1.0.
    {"tap 4 last", {0x1p-22f, 0, 0x1p-22f, 4}, 0x1.000002p0f},
};

TEST(Sampler, RoundsAfterEveryTapInTableOrder)
{
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> frame(c.frame, c.frame + 4);
        EXPECT_BITS(c.expected, probe(2, 2, frame, 0.5f, 0.5f));
    }
}

// The row fraction comes from rows, the column fraction from columns:
// weights .375 (0,0), .125 (1,0), .375 (0,1), .125 (1,1) at y = .25,
// x = .5 give 3 + 2 + 12 + 8 = 25; swapping dy and dx would give 21.
TEST(Sampler, RowAndColumnFractionsAreNotSwapped)
{
    EXPECT_BITS(25.0f, probe(2, 2, {8, 32, 16, 64}, 0.25f, 0.5f));
    // and the other way round: .375 * 8 + .375 * 16 + .125 * 32 + .125 * 64
    EXPECT_BITS(21.0f, probe(2, 2, {8, 32, 16, 64}, 0.5f, 0.25f));
}

// 2 x 2 frames whose outcome depends on the extended precision of the
// weights, their products with the samples and the fractions; the values
// were worked out with exact rational arithmetic rounded to each format
// step by step.
struct PrecisionCase {
    const char *what;
    float frame[4];  // (0,0) (0,1) (1,0) (1,1)
    float y, x;
    float expected;
};

const PrecisionCase precision_cases[] = {
    // dy = dx = single(1/3).  Weights, products and sums formed in float
    // would give 2.0 and 0x1.4e38e2p+2.
    {"single(1/3) on 1 2 3 4", {1, 2, 3, 4}, 0x1.555556p-2f, 0x1.555556p-2f, 0x1.fffffep+0f},
    {"single(1/3) on 3 5 7 11", {3, 5, 7, 11}, 0x1.555556p-2f, 0x1.555556p-2f, 0x1.4e38e4p+2f},
    // y = -2^-30: dy = single(1 - 2^-30) = 1, so row 0 weighs exactly 0.5
    // per column: 2 + 2^-22, then + 2^-23, a tie that rounds to the even
    // 2 + 2^-21.  An unrounded dy = 1 - 2^-30 lands just below the tie
    // and gives 2 + 2^-22.  Row 1 (NaN) is outside the cell.
    {"fraction rounded to 1", {0x1.000002p+2f, 0x1p-22f, kNaN, kNaN}, -0x1p-30f, 0.5f,
     0x1.000004p+1f},
};

TEST(Sampler, ExtendedPrecisionWeightsAndFractions)
{
    for (const PrecisionCase &c : precision_cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> frame(c.frame, c.frame + 4);
        EXPECT_BITS(c.expected, probe(2, 2, frame, c.y, c.x));
    }
}

// Whole-cube Translate: the expected cube is built from the input by the
// index rule of each shift.
using Rule = float (*)(const std::vector<float> &in, const Shape &s, int f, int r, int c);

float in_at(const std::vector<float> &in, const Shape &s, int f, int r, int c)
{
    if (r < 0 || r >= s.nrows || c < 0 || c >= s.ncols)
        return 0.0f;
    return in[s.at(f, r, c)];
}

struct ShiftCase {
    const char *what;
    float s0, s1;
    Rule rule;
};

const ShiftCase shift_cases[] = {
    {"no shift copies", 0, 0,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r, c);
     }},
    // Row 0 takes input row 0 with weight 0 only: +0.
    {"one row down", 1, 0,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r - 1, c);
     }},
    {"one row up", -1, 0,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r + 1, c);
     }},
    {"one column right", 0, 1,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r, c - 1);
     }},
    {"two columns left", 0, -2,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r, c + 2);
     }},
    {"one row down, one column left", 1, -1,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         return in_at(in, s, f, r - 1, c + 1);
     }},
    // y = r - .5: taps (r-1, c) and (r, c) with weight .5 each, in that
    // order.  The halves are exact and the float sum rounds once.
    {"half a row down", 0.5f, 0,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         const float first = 0.5f * in_at(in, s, f, r - 1, c);
         return first + 0.5f * in_at(in, s, f, r, c);
     }},
    {"half a column left", 0, -0.5f,
     [](const std::vector<float> &in, const Shape &s, int f, int r, int c) {
         const float first = 0.5f * in_at(in, s, f, r, c);
         return first + 0.5f * in_at(in, s, f, r, c + 1);
     }},
};

TEST(Translate, ShiftsOfWholeAndHalfPixels)
{
    const Shape s{3, 5, 7};
    const std::vector<float> in = bltest::random_moderate(s.size(), 2024);
    for (const ShiftCase &k : shift_cases) {
        for (auto align : {ictest::Guarded::kEndAtGuard, ictest::Guarded::kStartAtGuard}) {
            SCOPED_TRACE(k.what);
            std::vector<float> expected(s.size());
            for (int f = 0; f < s.nframes; ++f)
                for (int r = 0; r < s.nrows; ++r)
                    for (int c = 0; c < s.ncols; ++c)
                        expected[s.at(f, r, c)] = k.rule(in, s, f, r, c);
            EXPECT_BITS_ARRAY(expected, translate(s, in, k.s0, k.s1, align));
        }
    }
}

// Every finite bit pattern but -0 survives a zero shift: weight 1 times the
// sample, added to +0, is the sample; the zero-weight taps add zeros.
TEST(Translate, ZeroShiftIsABitCopy)
{
    const Shape s{2, 6, 9};
    const std::vector<float> in = bltest::random_finite(s.size(), 77);
    EXPECT_BITS_ARRAY(in, translate(s, in, 0, 0));
    EXPECT_BITS_ARRAY(in, translate(s, in, -0.0f, -0.0f));
}

// Frames never mix: frames 0 and 2 are NaN, frame 1 is finite.  Shifting
// by a row makes frame 1's edge row +0.  A sampler that treated the cube as
// one tall frame would pull the neighbouring frame's NaN into it.
TEST(Translate, FramesDoNotMix)
{
    const Shape s{3, 4, 3};
    std::vector<float> in(s.size(), kNaN);
    for (int k = 0; k < 12; ++k)
        in[12 + k] = static_cast<float>(k + 1);
    const float row_down[12] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float row_up[12] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0};
    const std::vector<float> down = translate(s, in, 1, 0);
    const std::vector<float> up = translate(s, in, -1, 0);
    EXPECT_BITS_ARRAY(std::vector<float>(row_down, row_down + 12),
                      std::vector<float>(down.begin() + 12, down.begin() + 24));
    EXPECT_BITS_ARRAY(std::vector<float>(row_up, row_up + 12),
                      std::vector<float>(up.begin() + 12, up.begin() + 24));
}

// Shifts that move every source out of the frame give +0.0 everywhere.  A
// shift of exactly nrows (ncols) still reads row 0 (column 0) with weight 0,
// so those run on finite samples; the others on NaN, which no tap may read.
TEST(Translate, ShiftsBeyondTheFrameGiveZero)
{
    const Shape s{2, 4, 5};
    const std::vector<float> finite = bltest::random_moderate(s.size(), 5);
    const std::vector<float> nan(s.size(), kNaN);
    const std::vector<float> zero(s.size(), 0.0f);
    const struct {
        float s0, s1;
        bool reads_edge;
    } cases[] = {
        {4, 0, true},    {0, 5, true},     {-4, 0, false},   {0, -5, false},
        {5, 0, false},   {4.5f, 0, false}, {0, 6, false},    {-4.25f, 1, false},
        {1e9f, 0, false}, {0, -1e9f, false}, {-0x1p32f, 0, false}, {0, -0x1p32f, false},
        {kNaN, 0, false}, {0, kNaN, false}, {kInf, 0, false}, {-kInf, 0, false},
        {0, kInf, false}, {0, -kInf, false}, {kNaN, kNaN, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << k.s0 << ", " << k.s1);
        EXPECT_BITS_ARRAY(zero, translate(s, k.reads_edge ? finite : nan, k.s0, k.s1));
    }
}

// The position is rounded to single before it is split.  shift[0] is
// -3 * 2^-21: near 1 that is exact, but between 16 and 32 the float spacing
// is 2^-19, and 16 + 3 * 2^-21 (three quarters of a spacing) rounds to
// 16 + 2^-19.  Only input row 17 is non-zero (1.0), so
//   out(16) = 2^-19 * 1 = 2^-19,   out(17) = (1 - 2^-19) * 1,
// and every other row is +0.  An unrounded position would give 3 * 2^-21
// and 1 - 3 * 2^-21.
TEST(Translate, PositionIsRoundedBeforeTheSplit)
{
    const Shape s{1, 19, 1};
    std::vector<float> in(19, 0.0f);
    in[17] = 1.0f;
    std::vector<float> expected(19, 0.0f);
    expected[16] = 0x1p-19f;
    expected[17] = 0x1.ffffcp-1f;
    EXPECT_BITS_ARRAY(expected, translate(s, in, -0x1.8p-20f, 0));
}

// With no element to visit nothing is read or written: null arrays would
// fault.  The shift is a real array, since a row's coordinate may be formed
// before its (empty) column loop.
TEST(Translate, EmptyShapesTouchNothing)
{
    const float shift[2] = {0.5f, 0.5f};
    const int shapes[][3] = {{0, 2, 2}, {-1, 2, 2}, {2, 0, 2}, {2, -3, 2},
                             {2, 2, 0}, {2, 2, -1}, {INT_MIN, 2, 2}, {2, INT_MIN, 2}};
    for (const auto &sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh[0] << " x " << sh[1] << " x " << sh[2]);
        EXPECT_EQ(0, Translate(sh[0], sh[1], sh[2], nullptr, shift, nullptr));
    }
}

} // namespace
