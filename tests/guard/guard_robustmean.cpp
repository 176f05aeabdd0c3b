// Robust_mean (and, in the Linux library, sigma_clip) with every array on
// guard pages (layout.h): frame counts from none to several, empty and
// negative shapes, parameters that reject everything or nothing, and
// out == in.
#include "robust_mean_entry.h"

#include <climits>
#include <cmath>
#include <limits>

#include "layout.h"

namespace {

using namespace ictest;

using ictest::robust_mean;

struct Shape {
    int nframes, nrows, ncols;
};

const Shape kShapes[] = {{1, 1, 1}, {1, 3, 4}, {2, 2, 3}, {5, 3, 3}, {7, 1, 5}, {9, 4, 1},
                         {0, 2, 3}, {-1, 2, 3}, {INT_MIN, 1, 2}, {3, 0, 4}, {3, 4, 0},
                         {3, -2, 4}, {3, 4, -2}, {0, 0, 0}};

struct Params {
    float kappa;
    int niter;
};

// Plain mean, ordinary clipping, clipping that rejects all but exact
// matches, many passes, and a NaN threshold.
const Params kParams[] = {{3.0f, 0}, {1.0f, 2}, {0.0f, 1}, {1.5f, 9}, {-1.0f, 1},
                          {std::numeric_limits<float>::quiet_NaN(), 3}, {2.0f, -4}};

std::size_t pixels(const Shape &s)
{
    return s.nrows <= 0 || s.ncols <= 0 ? 0 : static_cast<std::size_t>(s.nrows) * s.ncols;
}

TEST(GuardRobustMean, EveryShapeStaysInsideItsArrays)
{
    ASSERT_NE(nullptr, robust_mean());
    for (const Shape &s : kShapes) {
        for (const Params &p : kParams) {
            SCOPED_TRACE(testing::Message() << s.nframes << " x " << s.nrows << " x " << s.ncols
                                            << ", kappa " << p.kappa << ", niter " << p.niter);
            const std::vector<float> cube = uniform_values(cube_size(s.nframes, s.nrows, s.ncols), 5u, 100.0f);
            std::vector<std::vector<float>> results;
            for (const Layout &l : kLayouts) {
                SCOPED_TRACE(l.name);
                auto in = guarded_input(cube, l.align);
                auto out = guarded_output(pixels(s), l.align);
                ASSERT_EQ(0, robust_mean()(s.nframes, s.nrows, s.ncols, in->data(), p.kappa,
                                           p.niter, out->data()));
                const std::vector<float> got = out->values();
                EXPECT_EQ(0u, count_unwritten(got));
                EXPECT_BITS_ARRAY(cube, in->values());
                if (s.nframes <= 0) {
                    // No samples (none, or a count outside the contract): NaN.
                    for (float v : got)
                        EXPECT_TRUE(std::isnan(v)) << describe(v);
                } else if (s.nframes == 1) {
                    // One finite sample deviates by 0 and is never rejected,
                    // for any kappa: its value comes back.
                    for (std::size_t i = 0; i < got.size(); ++i)
                        EXPECT_EQ(cube[i], got[i]) << "pixel " << i;
                }
                results.push_back(got);
            }
            EXPECT_BITS_ARRAY(results[0], results[1]);
        }
    }
}

// out == in: frame 0 of the cube receives the combined frame, the other
// frames keep their values.
TEST(GuardRobustMean, InPlaceStaysInsideTheCube)
{
    ASSERT_NE(nullptr, robust_mean());
    for (const Shape &s : kShapes) {
        if (s.nframes <= 0)
            continue;  // out == in needs a frame 0 to write into
        SCOPED_TRACE(testing::Message() << s.nframes << " x " << s.nrows << " x " << s.ncols);
        const std::vector<float> cube = uniform_values(cube_size(s.nframes, s.nrows, s.ncols), 8u, 100.0f);
        for (const Layout &l : kLayouts) {
            SCOPED_TRACE(l.name);
            auto in = guarded_input(cube, l.align);
            auto separate = guarded_output(pixels(s), l.align);
            ASSERT_EQ(0, robust_mean()(s.nframes, s.nrows, s.ncols, in->data(), 1.0f, 2,
                                       separate->data()));
            Guarded both(cube.size(), l.align);
            both.fill(cube);
            ASSERT_EQ(0, robust_mean()(s.nframes, s.nrows, s.ncols, both.data(), 1.0f, 2, both.data()));
            std::vector<float> expected = separate->values();
            expected.insert(expected.end(), cube.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            cube.end());
            EXPECT_BITS_ARRAY(expected, both.values());
        }
    }
}

#if !defined(_WIN32)
// sigma_clip takes a non-const pointer but only reads: read-only samples
// on guard pages show it, for every count from none upwards.
TEST(GuardSigmaClip, ReadsOnlyItsSamples)
{
    for (int n = 0; n <= 9; ++n) {
        for (const Params &p : kParams) {
            SCOPED_TRACE(testing::Message() << n << " samples, kappa " << p.kappa << ", niter "
                                            << p.niter);
            const std::vector<float> samples = uniform_values(static_cast<std::size_t>(n), 3u + n, 100.0f);
            float results[2];
            int k = 0;
            for (const Layout &l : kLayouts) {
                auto in = guarded_input(samples, l.align);
                results[k++] = sigma_clip(in->data(), n, p.kappa, p.niter);
            }
            EXPECT_BITS(results[0], results[1]);
            if (n == 0)
                EXPECT_TRUE(std::isnan(results[0]));
        }
    }
}
#endif

} // namespace
