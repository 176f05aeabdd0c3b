// Tilt_spectrum: frames worked out by hand for 0, 45 and 90 degrees, the
// zero-weight taps of the next column, and general angles whose factor t
// is computed here from this target's own tan.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common.h"
#include "numeric.h"

namespace {

using bltest::kInf;
using bltest::kNaN;
using bltest::Shape;

const double kRadiansPerDegree = 0.017453292519943295;

std::vector<float> tilt(const Shape &s, const std::vector<float> &input, float angle, float pivot)
{
    return bltest::run(s, input, [&](const float *in, float *out) {
        return Tilt_spectrum(s.nframes, s.nrows, s.ncols, in, angle, pivot, out);
    });
}

// t from the radians value rounded to double, with this target's tan.
float shear(float angle)
{
    return ic::to_single(std::tan(ic::to_double(static_cast<long double>(angle) * kRadiansPerDegree)));
}

// The same from the radians value rounded to single, as Rotate rounds it.
float shear_from_single_radians(float angle)
{
    return ic::to_single(
        std::tan(static_cast<double>(ic::to_single(static_cast<long double>(angle) * kRadiansPerDegree))));
}

// tan(0) = 0, so y = single(r + (c - pivot) * 0) = r for a finite pivot,
// however large: a copy.
TEST(TiltSpectrum, ZeroAngleCopies)
{
    const Shape s{2, 5, 6};
    const std::vector<float> in = bltest::random_finite(s.size(), 51);
    for (float pivot : {2.0f, -7.5f, 0.0f, 1e30f, -1e30f}) {
        SCOPED_TRACE(testing::Message() << "pivot " << pivot);
        EXPECT_BITS_ARRAY(in, tilt(s, in, 0, pivot));
        EXPECT_BITS_ARRAY(in, tilt(s, in, -0.0f, pivot));
    }
}

// 45 degrees: tan(double(45 K)) is the double just below 1, so t = 1 and
// out(r, c) = in(r + c - 2, c) about pivot 2; sources above row -1 or below
// row 4 give +0 (row -1 passes only zero-weight taps of row 0).
TEST(TiltSpectrum, FortyFiveDegreesShiftsByWholeRows)
{
    ASSERT_EQ(1.0f, shear(45));
    const Shape s{2, 5, 5};
    const std::vector<float> in = bltest::random_moderate(s.size(), 12);
    std::vector<float> expected(s.size());
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c) {
                const int src = r + c - 2;
                expected[s.at(f, r, c)] = (src < 0 || src > 4) ? 0.0f : in[s.at(f, src, c)];
            }
    const std::vector<float> out = tilt(s, in, 45, 2);
    EXPECT_BITS_ARRAY(expected, out);
    EXPECT_BITS(in[s.at(0, 3, 4)], out[s.at(0, 1, 4)]);
    EXPECT_BITS(0.0f, out[s.at(0, 1, 0)]);
}

// At 60 and 5 degrees the two ways of forming the radians value give t one
// unit in the last place apart (checked here, on this target's tan).  A
// column holding its row index interpolates, tap by tap and exactly, to the
// row coordinate itself, and at (0, 1) about pivot 0 that coordinate is t.
TEST(TiltSpectrum, RadiansValueIsRoundedToDouble)
{
    for (float angle : {60.0f, 5.0f}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        const float t = shear(angle);
        const std::int32_t apart = static_cast<std::int32_t>(ictest::bits_of(t)) -
                                   static_cast<std::int32_t>(ictest::bits_of(shear_from_single_radians(angle)));
        ASSERT_EQ(1, std::abs(apart)) << "this angle no longer tells the two recipes apart";
        const Shape s{1, 3, 2};
        const std::vector<float> in = {9, 0, 9, 1, 9, 2};
        EXPECT_BITS(t, tilt(s, in, angle, 0)[1]);
    }
}

TEST(TiltSpectrum, GeneralAnglesSampleTheirPositions)
{
    const Shape s{2, 6, 7};
    const std::vector<float> in = bltest::random_moderate(s.size(), 61);
    const float angles[] = {10, 60, 5, -30, 89, 45.5f, -0.25f, 30};
    const float pivots[] = {2, 0.5f, -3, 6.25f};
    for (float angle : angles) {
        const long double t = shear(angle);
        for (float pivot : pivots) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " pivot " << pivot);
            const auto expected = bltest::sampled_at(s, in, [&](int r, int c) {
                const long double y = static_cast<long double>(r) + (static_cast<long double>(c) - pivot) * t;
                return std::make_pair(ic::to_single(y), static_cast<float>(c));
            });
            EXPECT_BITS_ARRAY(expected, tilt(s, in, angle, pivot));
        }
    }
}

// 90 degrees: t ~ 1.6e16, every column but the pivot's maps to a row
// coordinate far outside the frame and reads nothing (the input is NaN
// there), and the pivot column is copied.  Its zero-weight taps read the
// next column, which is finite; in the last column they are not taken.
TEST(TiltSpectrum, NinetyDegreesKeepsOnlyThePivotColumn)
{
    ASSERT_GT(shear(90), 1e16f);
    const Shape s{1, 4, 5};
    for (int pivot : {2, 4, 0}) {
        SCOPED_TRACE(testing::Message() << "pivot " << pivot);
        std::vector<float> in(s.size(), kNaN);
        std::vector<float> expected(s.size(), 0.0f);
        for (int r = 0; r < 4; ++r) {
            for (int c = pivot; c <= pivot + 1 && c < 5; ++c)
                in[s.at(0, r, c)] = static_cast<float>(10 * r + c + 1);
            expected[s.at(0, r, pivot)] = in[s.at(0, r, pivot)];
        }
        EXPECT_BITS_ARRAY(expected, tilt(s, in, 90, static_cast<float>(pivot)));
    }
}

// The taps of column c + 1 have weight zero but are read: a NaN there turns
// (r, c) into NaN for the rows whose cell holds it.  With angle 0 the cell
// of (r, c) is rows r and r + 1, columns c and c + 1.  In the last column
// those taps do not exist, so a NaN at the start of the next row (what a
// row-major index one past the last column would reach) changes nothing
// there.
struct NanCase {
    const char *what;
    int nan_r, nan_c;
    std::vector<std::pair<int, int>> nan_outputs;
};

TEST(TiltSpectrum, ZeroWeightTapsOfTheNextColumn)
{
    const NanCase cases[] = {
        {"NaN in the middle", 2, 3, {{1, 2}, {2, 2}, {1, 3}, {2, 3}}},
        {"NaN at the start of a row", 2, 0, {{1, 0}, {2, 0}}},
        {"NaN in the last column", 3, 4, {{2, 3}, {3, 3}, {2, 4}, {3, 4}}},
    };
    const Shape s{1, 5, 5};
    for (const NanCase &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<float> in = bltest::ramp(5, 5, 10, 1);
        in[s.at(0, k.nan_r, k.nan_c)] = kNaN;
        std::vector<float> expected = bltest::ramp(5, 5, 10, 1);
        for (const auto &p : k.nan_outputs)
            expected[s.at(0, p.first, p.second)] = kNaN;
        const std::vector<float> out = tilt(s, in, 0, 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_VALUE(expected[i], out[i]) << "element " << i;
    }
}

// A NaN or infinite angle makes t NaN; a NaN or infinite pivot makes every
// row coordinate NaN or infinite.  The input is all NaN: nothing is read.
TEST(TiltSpectrum, NonFiniteAngleOrPivotGivesZero)
{
    const Shape s{2, 4, 5};
    const std::vector<float> nan(s.size(), kNaN);
    const std::vector<float> zero(s.size(), 0.0f);
    const float cases[][2] = {{kNaN, 2}, {kInf, 2}, {-kInf, 2}, {10, kNaN},
                              {10, kInf}, {10, -kInf}, {0, kInf}, {0, kNaN}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << k[0] << " pivot " << k[1]);
        EXPECT_BITS_ARRAY(zero, tilt(s, nan, k[0], k[1]));
    }
}

TEST(TiltSpectrum, EmptyShapesTouchNothing)
{
    const int shapes[][3] = {{0, 2, 2}, {-1, 2, 2}, {2, 0, 2}, {2, -3, 2}, {2, 2, 0}, {2, 2, INT_MIN}};
    for (const auto &sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh[0] << " x " << sh[1] << " x " << sh[2]);
        EXPECT_EQ(0, Tilt_spectrum(sh[0], sh[1], sh[2], nullptr, 10, 1, nullptr));
    }
}

} // namespace
