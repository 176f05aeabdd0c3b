// Binning2x2 with every array on guard pages (layout.h): odd, degenerate and
// empty shapes, blanks that stop the block test early, and out == in.
#include "imagecube/binning.h"

#include <climits>
#include <cmath>
#include <limits>

#include "layout.h"

namespace {

using namespace ictest;

struct Shape {
    int nframes, nrows, ncols;
};

// Odd sizes leave a row and/or a column that belongs to no block; the
// degenerate ones visit no block at all and must touch neither array.
const Shape kShapes[] = {
    {1, 2, 2}, {1, 3, 5},  {2, 3, 3},  {3, 5, 7},  {2, 4, 6}, {1, 7, 2}, {2, 2, 9},
    {1, 1, 1}, {2, 1, 9},  {2, 9, 1},  {1, 0, 4},  {1, 4, 0}, {0, 4, 4}, {-1, 4, 4},
    {1, 4, -2}, {1, -2, 4}, {2, 5, -3}, {INT_MIN, 2, 2}, {3, INT_MIN, 2}, {3, 2, INT_MIN},
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

int out_size(const Shape &s)
{
    if (s.nframes <= 0 || s.nrows / 2 <= 0 || s.ncols / 2 <= 0)
        return 0;
    return s.nframes * (s.nrows / 2) * (s.ncols / 2);
}

// Finite pixels, NaN in the row and column that no block owns, and, when
// blank is 5, about one pixel in eight that truncates to it.
std::vector<float> cube_for(const Shape &s, int blank, std::uint32_t seed)
{
    std::vector<float> v = uniform_values(cube_size(s.nframes, s.nrows, s.ncols), seed, 100.0f);
    std::mt19937 gen(seed);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const int r = static_cast<int>(i / s.ncols) % s.nrows;
        const int c = static_cast<int>(i % s.ncols);
        if (r == s.nrows - 1 && s.nrows % 2 == 1)
            v[i] = kNaN;
        else if (c == s.ncols - 1 && s.ncols % 2 == 1)
            v[i] = kNaN;
        else if (blank == 5 && gen() % 8 == 0)
            v[i] = 5.25f;
    }
    return v;
}

TEST(GuardBinning2x2, EveryShapeStaysInsideItsArrays)
{
    for (const Shape &s : kShapes) {
        for (int blank : {5, 1000}) {
            SCOPED_TRACE(testing::Message() << s.nframes << " x " << s.nrows << " x " << s.ncols
                                            << ", blank " << blank);
            const std::vector<float> cube = cube_for(s, blank, 77u);
            const std::size_t m = static_cast<std::size_t>(out_size(s));
            std::vector<std::vector<float>> results;
            for (const Layout &l : kLayouts) {
                SCOPED_TRACE(l.name);
                auto in = guarded_input(cube, l.align);
                auto out = guarded_output(m, l.align);
                ASSERT_EQ(0, Binning2x2(s.nframes, s.nrows, s.ncols, in->data(), out->data(), blank));
                const std::vector<float> got = out->values();
                EXPECT_EQ(0u, count_unwritten(got));
                // The unread row and column hold NaN: a mean that read one is NaN.
                for (float v : got)
                    EXPECT_FALSE(std::isnan(v)) << "a pixel outside every block was read";
                EXPECT_BITS_ARRAY(cube, in->values());
                results.push_back(got);
            }
            EXPECT_BITS_ARRAY(results[0], results[1]);
        }
    }
}

// out == in on one writable guarded array: the front of the cube receives
// the result of separate arrays, the rest keeps its values.
TEST(GuardBinning2x2, InPlaceStaysInsideTheCube)
{
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.nframes << " x " << s.nrows << " x " << s.ncols);
        const std::vector<float> cube = cube_for(s, 5, 99u);
        const std::size_t m = static_cast<std::size_t>(out_size(s));
        for (const Layout &l : kLayouts) {
            SCOPED_TRACE(l.name);
            auto in = guarded_input(cube, l.align);
            auto separate = guarded_output(m, l.align);
            ASSERT_EQ(0, Binning2x2(s.nframes, s.nrows, s.ncols, in->data(), separate->data(), 5));

            Guarded both(cube.size(), l.align);
            both.fill(cube);
            ASSERT_EQ(0, Binning2x2(s.nframes, s.nrows, s.ncols, both.data(), both.data(), 5));
            std::vector<float> expected = separate->values();
            expected.insert(expected.end(), cube.begin() + static_cast<std::ptrdiff_t>(m), cube.end());
            EXPECT_BITS_ARRAY(expected, both.values());
        }
    }
}

} // namespace
