// The core's band clip and row-range combination against the library's own
// exports on the same path: sigma_clip of each pixel's compacted valid
// samples, Robust_mean where every sample is valid and for the rows.  The
// survivor counts against cases worked out by hand (sigma_clip's worked
// example and its edge cases); the two paths' counts are held to each
// other in core_paths_test.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <xmmintrin.h>

#include "bits.h"
#include "core.h"
#include "imagecube/robustmean.h"
#include "sigma_clip.h"

#define ASSERT_BITS(expected, actual) ASSERT_PRED_FORMAT2(::ictest::same_bits, expected, actual)

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float k17 = 0x1.b33334p+0f; // 1.7f

struct Band {
    int nframes;
    std::int64_t npix, stride;
    std::vector<float> data; // nframes * stride
    float &at(int f, std::int64_t p) { return data[static_cast<std::size_t>(f * stride + p)]; }
};

struct Clipped {
    std::vector<float> mean;
    std::vector<std::int32_t> nvalid, nkept;
};

Clipped clip(Band &b, float kappa, int niter)
{
    Clipped c{std::vector<float>(b.npix), std::vector<std::int32_t>(b.npix),
              std::vector<std::int32_t>(b.npix)};
    EXPECT_EQ(0, ic_core_clip_band(b.nframes, b.npix, b.stride, b.data.data(), kappa, niter,
                                   c.mean.data(), c.nvalid.data(), c.nkept.data()));
    return c;
}

// One pixel's samples as a column: the worked cases of sigma_clip.
struct Case {
    std::vector<float> samples;
    float kappa;
    int niter;
    float mean;
    int nvalid, nkept;
};

TEST(CoreClip, WorkedCasesWithCounts)
{
    const Case cases[] = {
        {{0, 2, 4, 10, 104}, 1, 0, 24, 5, 5},
        {{0, 2, 4, 10, 104}, 1, 1, 4, 5, 4},
        {{0, 2, 4, 10, 104}, 1, 2, 3, 5, 2},
        {{0, 2, 4, 10, 104}, 1, 3, 3, 5, 2}, // 2 and 4 exactly at the threshold
        {{0, kNaN, 2, 4, kNaN, 10, 104}, 1, 2, 3, 5, 2},
        {{-1, 1}, 1, 1, 0, 2, 2},
        {{-1, 1}, 0.5f, 1, kNaN, 2, 0}, // all rejected
        {{k17, k17, k17}, 0.5f, 1, kNaN, 3, 0},
        {{1, 2, 3}, 0, 1, 2, 3, 1},
        {{kNaN, kNaN, kNaN}, 3, 5, kNaN, 0, 0},
        {{kInf, 1, 2}, 1, 3, kInf, 3, 3}, // a NaN threshold rejects nothing
        {{kInf, -kInf, 2}, 1, 3, kNaN, 3, 3},
        {{5, kNaN}, 3, 5, 5, 1, 1},
    };
    for (const Case &c : cases) {
        // One pixel among complete neighbours, at every position of a run
        // longer than two vectors, so both the vector lanes and the scalar
        // tail hold it.
        const int nframes = static_cast<int>(c.samples.size());
        for (int pos : {0, 5, 13, 16, 31, 34}) {
            Band b{nframes, 37, 41, std::vector<float>(static_cast<std::size_t>(nframes * 41), 7)};
            for (int f = 0; f < nframes; ++f)
                b.at(f, pos) = c.samples[static_cast<std::size_t>(f)];
            const Clipped got = clip(b, c.kappa, c.niter);
            const float mean = got.mean[static_cast<std::size_t>(pos)];
            // 0/0 is the unit's default NaN, whose sign differs by unit.
            if (std::isnan(c.mean))
                EXPECT_TRUE(std::isnan(mean)) << "position " << pos;
            else
                EXPECT_BITS(c.mean, mean) << "position " << pos;
            EXPECT_EQ(c.nvalid, got.nvalid[static_cast<std::size_t>(pos)]);
            EXPECT_EQ(c.nkept, got.nkept[static_cast<std::size_t>(pos)]);
            EXPECT_BITS(7.0f, got.mean[static_cast<std::size_t>(pos == 0 ? 1 : 0)]);
        }
    }
}

// Random bands with outliers, no-data at several densities and rows of a
// larger cube (a frame stride beyond the band): every mean is sigma_clip
// of the pixel's valid samples, and where all are valid, Robust_mean's.
TEST(CoreClip, MatchesTheExports)
{
    std::mt19937 gen(20261225);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::uniform_int_distribution<int> pct(0, 99);
    const struct {
        int nframes, npix, extra, nan_pct;
        float kappa;
        int niter;
    } shapes[] = {{1, 20, 0, 30, 3, 5},   {2, 9, 3, 20, 1, 3},    {5, 1030, 0, 0, 2.5f, 5},
                  {7, 1100, 17, 5, 2, 2}, {40, 2048, 100, 2, 3, 5}, {33, 700, 0, 60, 1.5f, 10},
                  {16, 40, 0, 100, 3, 1}, {12, 64, 8, 10, 0, 2}, {9, 31, 0, 10, 3, 0}};
    for (const auto &s : shapes) {
        SCOPED_TRACE(std::to_string(s.nframes) + " frames, " + std::to_string(s.npix) +
                     " pixels, " + std::to_string(s.nan_pct) + "% NaN");
        Band b{s.nframes, s.npix, s.npix + s.extra,
               std::vector<float>(static_cast<std::size_t>(s.nframes * (s.npix + s.extra)))};
        for (float &x : b.data)
            x = pct(gen) < 3 ? 5000 * noise(gen) : 100 + 5 * noise(gen);
        std::vector<bool> complete(static_cast<std::size_t>(s.npix), true);
        for (int f = 0; f < s.nframes; ++f)
            for (int p = 0; p < s.npix; ++p)
                if (pct(gen) < s.nan_pct) {
                    b.at(f, p) = kNaN;
                    complete[static_cast<std::size_t>(p)] = false;
                }
        const Clipped got = clip(b, s.kappa, s.niter);
        // Robust_mean of the band's pixels as one row of a cube.
        std::vector<float> cube(static_cast<std::size_t>(s.nframes * s.npix)), whole(s.npix);
        for (int f = 0; f < s.nframes; ++f)
            for (int p = 0; p < s.npix; ++p)
                cube[static_cast<std::size_t>(f * s.npix + p)] = b.at(f, p);
        ASSERT_EQ(0, Robust_mean(s.nframes, 1, s.npix, cube.data(), s.kappa, s.niter, whole.data()));
        for (int p = 0; p < s.npix; ++p) {
            const std::size_t i = static_cast<std::size_t>(p);
            std::vector<float> valid;
            for (int f = 0; f < s.nframes; ++f)
                if (!std::isnan(b.at(f, p)))
                    valid.push_back(b.at(f, p));
            ASSERT_EQ(static_cast<std::int32_t>(valid.size()), got.nvalid[i]) << "pixel " << p;
            const float want = sigma_clip(valid.data(), static_cast<int>(valid.size()), s.kappa,
                                          s.niter);
            ASSERT_BITS(want, got.mean[i]) << "pixel " << p;
            if (complete[i])
                ASSERT_BITS(whole[i], got.mean[i]) << "pixel " << p;
            ASSERT_LE(got.nkept[i], got.nvalid[i]);
            if (valid.empty())
                ASSERT_EQ(0, got.nkept[i]);
        }
    }
}

// Subnormal samples with denormals-are-zero and flush-to-zero set: SSE
// arithmetic would read them as 0, the x87 reference does not.  The AVX2
// path steps aside, for the core as for the export.
TEST(CoreClip, OutsideTheDefaultEnvironment)
{
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> noise(-1, 1);
    const int nframes = 21, npix = 70;
    Band b{nframes, npix, npix, std::vector<float>(nframes * npix)};
    for (float &x : b.data)
        x = noise(gen) < -0.9f ? kNaN : 0x1p-130f * (3 + noise(gen));
    std::vector<float> want(npix);
    for (int p = 0; p < npix; ++p) {
        std::vector<float> valid;
        for (int f = 0; f < nframes; ++f)
            if (!std::isnan(b.at(f, p)))
                valid.push_back(b.at(f, p));
        want[static_cast<std::size_t>(p)] =
            sigma_clip(valid.data(), static_cast<int>(valid.size()), 1.5f, 4);
    }
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040u); /* FTZ, DAZ */
    const Clipped got = clip(b, 1.5f, 4);
    _mm_setcsr(saved);
    EXPECT_BITS_ARRAY(want, got.mean);
}

TEST(CoreClip, RefusesBadShapes)
{
    float x[4] = {1, 2, 3, 4}, m[2];
    std::int32_t v[2], k[2];
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_clip_band(-1, 2, 2, x, 3, 1, m, v, k));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_clip_band(2, -2, 2, x, 3, 1, m, v, k));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_clip_band(2, 2, 1, x, 3, 1, m, v, k)); // frames overlap
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_robust_mean_rows(2, 2, 1, x, 3, 1, 1, 3, m));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_robust_mean_rows(2, 2, 1, x, 3, 1, 2, 1, m));
    // No frames: every pixel NaN with no samples.
    ASSERT_EQ(0, ic_core_clip_band(0, 2, 0, x, 3, 1, m, v, k));
    EXPECT_TRUE(std::isnan(m[0]) && std::isnan(m[1]));
    EXPECT_EQ(0, v[1]);
    EXPECT_EQ(0, k[1]);
}

// Any cut of a cube into row ranges gives Robust_mean's rows, NaN and
// infinities as ordinary samples, rows shorter and longer than a vector.
TEST(CoreClip, RobustMeanRows)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::uniform_int_distribution<int> pct(0, 99);
    const struct {
        int nframes, nrows, ncols;
    } shapes[] = {{1, 3, 5}, {5, 7, 3}, {9, 5, 17}, {40, 9, 130}, {3, 1, 1}, {0, 2, 9}};
    for (const auto &s : shapes) {
        const std::size_t m = static_cast<std::size_t>(s.nrows * s.ncols);
        std::vector<float> in(static_cast<std::size_t>(s.nframes) * m + 1);
        for (float &x : in) {
            const int p = pct(gen);
            x = p < 2 ? kNaN : p < 3 ? -kInf : p < 6 ? 900 * noise(gen) : 10 + noise(gen);
        }
        std::vector<float> want(m);
        ASSERT_EQ(0, Robust_mean(s.nframes, s.nrows, s.ncols, in.data(), 2.5f, 4, want.data()));
        for (int step : {1, 2, 3, s.nrows}) {
            std::vector<float> got(m, 12345.0f);
            for (int r0 = 0; r0 < s.nrows; r0 += step)
                ASSERT_EQ(0, ic_core_robust_mean_rows(s.nframes, s.nrows, s.ncols, in.data(), 2.5f,
                                                      4, r0, std::min(s.nrows, r0 + step),
                                                      got.data()));
            EXPECT_BITS_ARRAY(want, got) << s.nframes << " x " << s.nrows << " x " << s.ncols
                                         << " in steps of " << step;
        }
        // A range writes its rows and nothing else.
        std::vector<float> got(m, 12345.0f);
        ASSERT_EQ(0, ic_core_robust_mean_rows(s.nframes, s.nrows, s.ncols, in.data(), 2.5f, 4,
                                              s.nrows / 2, s.nrows / 2, got.data()));
        for (float x : got)
            ASSERT_BITS(12345.0f, x);
    }
}

} // namespace
