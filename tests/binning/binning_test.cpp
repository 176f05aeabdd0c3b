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
