// Binning2x2 against values worked out by hand.  Inputs sit on read-only
// pages that end at an inaccessible page, so a read of a pixel the kernel
// must skip, or a write past the output, faults.
#include "imagecube/binning.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "bits.h"
#include "guarded.h"

namespace {

using ictest::from_bits;
using ictest::Guarded;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const int kNoBlank = 1000;  // matched by no pixel of these cases

struct BlockCase {
    const char *what;
    float px[4];  // top-left, top-right, bottom-left, bottom-right
    int blank;
    float expected;  // NaN means any NaN
};

const BlockCase block_cases[] = {
    {"plain mean", {1, 2, 3, 4}, kNoBlank, 2.5f},
    {"single-precision partial sums would give 2^22", {0x1p24f, 1, 1, 1}, kNoBlank, 0x1p22f + 1},
    {"a double sum would lose 2^-58", {4, 0x1p-22f, 0x1p-58f, 0}, kNoBlank, from_bits(0x3f800001)},
    {"truncation matches -5.5 to -5", {-5.5f, 1.5f, 2, 6}, -5, -5.0f},
    {"rounding would match -5.5 to -6", {-5.5f, 1.5f, 2, 6}, -6, 1.0f},
    {"truncation matches 3.75 to 3", {3.75f, 0.25f, 1, 3}, 3, 3.0f},
    {"rounding would match 3.75 to 4", {3.75f, 0.25f, 1, 3}, 4, 2.0f},
    {"blank 0 matches 0.5", {4, 0.5f, 4, 4}, 0, 0.0f},
    {"blank 0 matches -0.9", {4, 4, -0.9f, 4}, 0, 0.0f},
    {"blank 0 matches -0.0", {4, 4, 4, -0.0f}, 0, 0.0f},
    {"a match anywhere in the block", {1, 2, 3, 7.5f}, 7, 7.0f},
    {"NaN pixel enters the sum", {1, kNaN, 3, 4}, kNoBlank, kNaN},
    {"infinite pixel", {1, 2, kInf, 4}, kNoBlank, kInf},
    {"infinities of both signs", {kInf, 2, -kInf, 4}, kNoBlank, kNaN},
    {"blank -2^31 matches NaN", {1, 2, kNaN, 4}, INT_MIN, -0x1p31f},
    {"blank -2^31 matches infinity", {-kInf, 2, 3, 4}, INT_MIN, -0x1p31f},
    {"blank -2^31 matches 2^31", {1, 0x1p31f, 3, 4}, INT_MIN, -0x1p31f},
    {"blank -2^31 matches -3e9", {1, 2, 3, -3e9f}, INT_MIN, -0x1p31f},
    {"blank test precedes the sum", {kNaN, 7, 3, 4}, 7, 7.0f},
    {"2^24 + 1 matches no float, not even 2^24", {0x1p24f, 0, 0, 0}, (1 << 24) + 1, 0x1p22f},
    {"negative result rounds to even", {-0x1p24f, -1, -1, -1}, kNoBlank, -(0x1p22f + 1)},
    // 4 + 2^-22: the quarter 1 + 2^-24 is a midpoint, rounded to the even 1.
    {"tie of close values rounds down to even", {1, 1, 1, 1 + 0x1p-22f}, kNoBlank, 1.0f},
    // 4 + 3 * 2^-22: the quarter 1 + 3 * 2^-24 lies between 1 + 2^-23 and
    // 1 + 2^-22, exactly halfway; the even one is 1 + 2^-22.
    {"tie of close values rounds up to even", {1, 1, 1 + 0x1p-22f, 1 + 0x1p-21f}, kNoBlank,
     1 + 0x1p-22f},
    // 2^28 + 0.75 + 2^-32 is 2^28 in single precision (its ulp there is 32).
    {"wide spread far from a midpoint", {0x1p30f, 3, 0x1p-30f, 0}, kNoBlank, 0x1p28f},
    // The huge terms cancel exactly: (1 + 0.5) / 4.
    {"huge terms that cancel", {1e30f, -1e30f, 1, 0.5f}, kNoBlank, 0.375f},
    {"four negative zeros stay negative", {-0.0f, -0.0f, -0.0f, -0.0f}, kNoBlank, -0.0f},
    {"one positive zero makes the sum positive", {-0.0f, -0.0f, 0.0f, -0.0f}, kNoBlank, 0.0f},
    {"subnormal mean", {0x1p-149f, 0x1p-149f, 0x1p-149f, 0x1p-149f}, kNoBlank, 0x1p-149f},
    // 3 * 2^-151 is nearer 2^-149 than 0; 2^-150 is halfway and goes to 0.
    {"subnormal rounds up", {0x1p-149f * 3, 0, 0, 0}, kNoBlank, 0x1p-149f},
    {"subnormal tie rounds to zero", {0x1p-149f, 0x1p-149f, 0, 0}, kNoBlank, 0.0f},
    // 2147483520 = 2^31 - 128, the largest float below 2^31, truncates to itself.
    {"blank at the largest float below 2^31", {1, 2, 3, 2147483520.0f}, 2147483520, 2147483520.0f},
};

void expect_value(float expected, float actual)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << ictest::describe(actual);
    else
        EXPECT_BITS(expected, actual);
}

TEST(Binning2x2, SingleBlocks)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.what);
        Guarded in(4), out(1);
        in.fill({c.px[0], c.px[1], c.px[2], c.px[3]});
        in.protect_read_only();
        ASSERT_EQ(0, Binning2x2(1, 2, 2, in.data(), out.data(), c.blank));
        expect_value(c.expected, out.data()[0]);
    }
}

// Each block case at every position of a row of 19 blocks: two groups of
// eight and a tail of three, so a path that takes blocks eight at a time
// meets the case in each of its lanes and in the tail.  The other blocks
// (10.5, 20.25, 30, 40.75, matched by no blank of the table) average to
// 25.375 exactly and must stay so.
TEST(Binning2x2, SingleBlocksAtEveryPositionOfARow)
{
    const int w = 19;
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.what);
        for (int p = 0; p < w; ++p) {
            SCOPED_TRACE(p);
            std::vector<float> v(4 * w);
            for (int k = 0; k < w; ++k) {
                const bool here = k == p;
                v[2 * k] = here ? c.px[0] : 10.5f;
                v[2 * k + 1] = here ? c.px[1] : 20.25f;
                v[2 * w + 2 * k] = here ? c.px[2] : 30.0f;
                v[2 * w + 2 * k + 1] = here ? c.px[3] : 40.75f;
            }
            Guarded in(v.size()), out(w);
            in.fill(v);
            in.protect_read_only();
            ASSERT_EQ(0, Binning2x2(1, 2, 2 * w, in.data(), out.data(), c.blank));
            for (int k = 0; k < w; ++k)
                expect_value(k == p ? c.expected : 25.375f, out.data()[k]);
        }
    }
}

// Long rows of one value: every block of every run of groups is the same.
// 3e9 (a multiple of 256, exact in single precision) converts to -2^31, so
// blank -2^31 matches every pixel; any other blank matches none and the
// mean is the value itself.  Likewise 1.5 truncates to 1: blank 1 matches
// all, blank 0 and blank 2 none.
TEST(Binning2x2, LongRowsOfOneValue)
{
    const struct {
        float value;
        int blank;
        float expected;
    } cases[] = {
        {3e9f, INT_MIN, -0x1p31f}, {-3e9f, INT_MIN, -0x1p31f}, {3e9f, 5, 3e9f},
        {3e9f, 0, 3e9f},           {1.5f, 1, 1.0f},           {1.5f, 0, 1.5f},
        {1.5f, 2, 1.5f},           {-1.5f, -1, -1.0f},        {-1.5f, 1, -1.5f},
    };
    const int w = 300;  // more than 256 blocks, and a tail
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << ", blank " << c.blank);
        Guarded in(4 * w), out(w);
        in.fill(std::vector<float>(4 * w, c.value));
        in.protect_read_only();
        ASSERT_EQ(0, Binning2x2(1, 2, 2 * w, in.data(), out.data(), c.blank));
        EXPECT_BITS_ARRAY(std::vector<float>(w, c.expected), out.values());
    }
}

// The pixels after the first match are never read: they lie on the guard
// page, so reading one in any other order, or summing first, faults.
TEST(Binning2x2, StopsReadingAtTheFirstMatch)
{
    for (int match = 0; match < 4; ++match) {
        SCOPED_TRACE(match);
        Guarded in(static_cast<std::size_t>(match) + 1), out(1);
        for (int i = 0; i <= match; ++i)
            in.data()[i] = i == match ? -9.25f : 50.0f;
        in.protect_read_only();
        ASSERT_EQ(0, Binning2x2(1, 2, 2, in.data(), out.data(), -9));
        EXPECT_BITS(-9.0f, out.data()[0]);
    }
}

// 3 x 5: one output row of two pixels.  Row 2 and the last element of row 1
// lie on the guard page; the last column of row 0 holds the blank, which
// must not be seen.
TEST(Binning2x2, OddSizesNeverReadTheLastRowOrColumn)
{
    Guarded in(9), out(2);
    in.fill({1, 2, 3, 4, 77,
             5, 6, 7, 8});
    in.protect_read_only();
    ASSERT_EQ(0, Binning2x2(1, 3, 5, in.data(), out.data(), 77));
    EXPECT_BITS(3.5f, out.data()[0]);
    EXPECT_BITS(5.5f, out.data()[1]);
}

// Two frames of 3 x 3: the second output pixel averages input elements
// 9, 10, 12 and 13, addressed with the full input frame stride.
TEST(Binning2x2, FramesUseTheInputFrameStride)
{
    Guarded in(14), out(2);
    std::vector<float> v(14, 1000.0f);
    v[0] = 1, v[1] = 2, v[3] = 3, v[4] = 6;
    v[9] = 10, v[10] = 20, v[12] = 30, v[13] = 60;
    in.fill(v);
    in.protect_read_only();
    ASSERT_EQ(0, Binning2x2(2, 3, 3, in.data(), out.data(), kNoBlank));
    EXPECT_BITS(3.0f, out.data()[0]);
    EXPECT_BITS(30.0f, out.data()[1]);
}

// With no block to visit nothing may be touched: null arrays would fault.
TEST(Binning2x2, EmptyShapesTouchNothing)
{
    const int shapes[][3] = {{0, 2, 2}, {-1, 2, 2}, {1, 1, 2}, {1, 2, 1}, {1, 0, 4},
                             {1, 4, 0}, {1, -2, 4}, {1, 4, -2}, {INT_MIN, 2, 2}};
    for (const auto &s : shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1] << " x " << s[2]);
        EXPECT_EQ(0, Binning2x2(s[0], s[1], s[2], nullptr, nullptr, 0));
    }
}

std::vector<float> random_cube(std::size_t n, std::uint32_t seed, int blank)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float &x : v) {
        const unsigned pick = gen() % 16;
        x = pick == 0 ? static_cast<float>(blank) + 0.5f : value(gen);
    }
    return v;
}

// In place: each output element lies at or before the first pixel of its
// block, so the result equals that of separate arrays, written into the
// front of the cube, and the rest of the cube keeps its values.
TEST(Binning2x2, InPlaceEqualsSeparateArrays)
{
    const int shapes[][3] = {{1, 2, 2}, {3, 7, 9}, {4, 6, 5}, {2, 9, 12}};
    for (const auto &s : shapes) {
        const int nf = s[0], nr = s[1], nc = s[2];
        SCOPED_TRACE(testing::Message() << nf << " x " << nr << " x " << nc);
        const std::size_t n = static_cast<std::size_t>(nf) * nr * nc;
        const std::size_t m = static_cast<std::size_t>(nf) * (nr / 2) * (nc / 2);
        const std::vector<float> cube = random_cube(n, 1234u + static_cast<unsigned>(n), 5);

        Guarded in(n), separate(m);
        in.fill(cube);
        in.protect_read_only();
        ASSERT_EQ(0, Binning2x2(nf, nr, nc, in.data(), separate.data(), 5));

        std::vector<float> inplace = cube;
        ASSERT_EQ(0, Binning2x2(nf, nr, nc, inplace.data(), inplace.data(), 5));
        std::vector<float> expected = separate.values();
        expected.insert(expected.end(), cube.begin() + static_cast<std::ptrdiff_t>(m), cube.end());
        EXPECT_BITS_ARRAY(expected, inplace);
    }
}

} // namespace
