// The core's combination methods on each code path: the clipped mean with
// its extras against the band clip of the same path (the vector path first,
// the replayed passes for pixels that lost a sample, across chunk edges),
// worked cases of the median, the min/max drop and the median-centred clip
// with their rejection flags, and the refusals that write nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "core.h"
#include "methods.h"

#define ASSERT_BITS(expected, actual) ASSERT_PRED_FORMAT2(::ictest::same_bits, expected, actual)

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Out {
    std::vector<float> mean, unc;
    std::vector<std::int32_t> nvalid, nkept;
    std::vector<std::uint8_t> rej;
};

Out combine(int nframes, std::int64_t npix, const std::vector<float> &in, int method,
            float kappa, int niter, int nlow = 1, int nhigh = 1, const double *weights = nullptr)
{
    Out o{std::vector<float>(npix), std::vector<float>(npix), std::vector<std::int32_t>(npix),
          std::vector<std::int32_t>(npix),
          std::vector<std::uint8_t>(static_cast<std::size_t>(nframes * npix), 7)};
    // The flags come packed, eight frames to a byte; o.rej has one per sample.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>((nframes + 7) / 8 * npix), 0x5a);
    EXPECT_EQ(0, ic_core_combine_band(nframes, npix, npix, in.data(), method, kappa, niter, nlow,
                                      nhigh, nullptr, nullptr, weights, o.mean.data(),
                                      o.nvalid.data(), o.nkept.data(), o.unc.data(),
                                      packed.data()));
    for (int f = 0; f < nframes; ++f)
        for (std::int64_t p = 0; p < npix; ++p)
            o.rej[static_cast<std::size_t>(f * npix + p)] =
                (packed[static_cast<std::size_t>(f / 8 * npix + p)] >> (7 - f % 8)) & 1;
    for (int f = nframes; f % 8 != 0; ++f) // the last byte's spare bits
        for (std::int64_t p = 0; p < npix; ++p)
            EXPECT_EQ(0, (packed[static_cast<std::size_t>(f / 8 * npix + p)] >> (7 - f % 8)) & 1)
                << "frame " << f << " of " << nframes;
    return o;
}

TEST(CoreMethods, ClippedMeanWithExtrasIsTheBandClip)
{
    // 3000 pixels: three chunks, the last partial; outliers so that a share
    // of pixels replays its passes; no-data holes.
    const int nframes = 23;
    const std::int64_t npix = 3000;
    std::mt19937 rng(11);
    std::normal_distribution<float> sky(200.0f, 10.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> in(static_cast<std::size_t>(nframes * npix));
    for (float &x : in) {
        x = sky(rng);
        if (u(rng) < 0.02f)
            x = 5000.0f;
        else if (u(rng) < 0.1f)
            x = kNaN;
    }
    std::vector<float> mean(npix);
    std::vector<std::int32_t> nvalid(npix), nkept(npix);
    ASSERT_EQ(0, ic_core_clip_band(nframes, npix, npix, in.data(), 2.5f, 5, mean.data(),
                                   nvalid.data(), nkept.data()));
    const Out o = combine(nframes, npix, in, IC_CORE_MEAN_CLIP, 2.5f, 5);
    int replayed = 0;
    for (std::int64_t p = 0; p < npix; ++p) {
        ASSERT_BITS(mean[p], o.mean[p]) << "pixel " << p;
        ASSERT_EQ(nvalid[p], o.nvalid[p]);
        ASSERT_EQ(nkept[p], o.nkept[p]);
        int flagged = 0;
        for (int f = 0; f < nframes; ++f) {
            const std::uint8_t r = o.rej[static_cast<std::size_t>(f * npix + p)];
            ASSERT_LE(r, 1);
            if (std::isnan(in[static_cast<std::size_t>(f * npix + p)]))
                ASSERT_EQ(0, r) << "a no-data sample is not a rejected one";
            flagged += r;
        }
        ASSERT_EQ(nvalid[p] - nkept[p], flagged) << "pixel " << p;
        replayed += flagged > 0;
    }
    EXPECT_GT(replayed, 300);
}

TEST(CoreMethods, WorkedCases)
{
    struct Case {
        int method;
        std::vector<float> samples;
        float kappa;
        int niter, nlow, nhigh;
        float mean;
        std::vector<std::uint8_t> rejected;
    };
    const Case cases[] = {
        // sigma_clip's worked example: 104 goes, then 0 and 10.
        {IC_CORE_MEAN_CLIP, {0, 2, 4, 10, 104}, 1.0f, 2, 1, 1, 3.0f, {1, 0, 0, 1, 1}},
        {IC_CORE_MEDIAN, {5, 1, 4, 2}, 3.0f, 5, 1, 1, 3.0f, {0, 0, 0, 0}},
        {IC_CORE_MEDIAN, {5, 1, kNaN, 4}, 3.0f, 5, 1, 1, 4.0f, {0, 0, 0, 0}},
        // Zeros rank by frame, so the middle one's sign is that frame's.
        {IC_CORE_MEDIAN, {5, -0.0f, 0.0f}, 3.0f, 5, 1, 1, 0.0f, {0, 0, 0}},
        {IC_CORE_MEDIAN, {5, 0.0f, -0.0f}, 3.0f, 5, 1, 1, -0.0f, {0, 0, 0}},
        {IC_CORE_MEDIAN, {-0.0f, kNaN, -0.0f}, 3.0f, 5, 1, 1, -0.0f, {0, 0, 0}},
        {IC_CORE_MEDIAN, {-0.0f, 0.0f}, 3.0f, 5, 1, 1, 0.0f, {0, 0}},
        {IC_CORE_MEDIAN, {-0.0f}, 3.0f, 5, 1, 1, -0.0f, {0}},
        // Ties rank by frame: of the three 2s the last is the highest.
        {IC_CORE_MINMAX, {2, 2, 1, 2}, 3.0f, 5, 1, 1, 2.0f, {0, 0, 1, 1}},
        {IC_CORE_MINMAX, {2, 2, 1, 2}, 3.0f, 5, 0, 2, 1.5f, {0, 1, 0, 1}},
        {IC_CORE_MINMAX, {7, kNaN, 9}, 3.0f, 5, 1, 1, kNaN, {1, 0, 1}},
        // A lone ray among nine: n / sqrt(n - 1) = 3.18 scales from the median.
        {IC_CORE_MEDIAN_CLIP, {0, 0, 0, 0, 900, 0, 0, 0, 0}, 3.0f, 5, 1, 1, 0.0f,
         {0, 0, 0, 0, 1, 0, 0, 0, 0}},
        // Among seven it stays (2.86 < 3).
        {IC_CORE_MEDIAN_CLIP, {0, 0, 0, 700, 0, 0, 0}, 3.0f, 5, 1, 1, 100.0f,
         {0, 0, 0, 0, 0, 0, 0}},
        {IC_CORE_MEDIAN_CLIP, {1, 2, 3}, 1.0f, 0, 1, 1, 2.0f, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.samples.size());
        const Out o = combine(n, 1, c.samples, c.method, c.kappa, c.niter, c.nlow, c.nhigh);
        EXPECT_BITS(c.mean, o.mean[0]) << "method " << c.method << ", " << n << " samples";
        EXPECT_EQ(c.rejected, o.rej) << "method " << c.method << ", " << n << " samples";
    }
}

// The median against a ranking written here: the valid samples stably
// sorted by value (so equal values, -0 and +0 among them, stay in frame
// order), the middle one, or the two middle ones' binary64 mean rounded.
// Sixteen-pixel groups full and partial, with holes, ties, both zeros and
// infinities, and frame counts either side of the networks' sizes.
TEST(CoreMethods, MedianIsTheMiddleOfTheValidSamples)
{
    std::mt19937 rng(21);
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, 1e-45f, -INFINITY, INFINITY};
    for (int nframes : {1, 2, 9, 40, 64, 65, 257}) {
        const std::int64_t npix = 1100; // a chunk and a partial one
        std::vector<float> in(static_cast<std::size_t>(nframes * npix));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const unsigned r = rng() % 100;
            in[i] = r < 10 ? kNaN : r < 40 ? values[rng() % 8] : static_cast<float>(rng() % 1000) * 0.125f;
        }
        const Out o = combine(nframes, npix, in, IC_CORE_MEDIAN, 3.0f, 5);
        for (std::int64_t p = 0; p < npix; ++p) {
            std::vector<float> v;
            for (int f = 0; f < nframes; ++f)
                if (!std::isnan(in[static_cast<std::size_t>(f * npix + p)]))
                    v.push_back(in[static_cast<std::size_t>(f * npix + p)]);
            std::stable_sort(v.begin(), v.end());
            const std::size_t n = v.size();
            float want = kNaN;
            if (n % 2 == 1)
                want = v[n / 2];
            else if (n > 0)
                want = static_cast<float>(0.5 * (static_cast<double>(v[n / 2 - 1]) + v[n / 2]));
            ASSERT_BITS(want, o.mean[p]) << nframes << " frames, pixel " << p;
            ASSERT_EQ(static_cast<std::int32_t>(n), o.nvalid[p]);
            ASSERT_EQ(static_cast<std::int32_t>(n), o.nkept[p]);
        }
    }
}

// Unscaled, the median, minmax and median-clip sort sixteen pixels at a
// time, and the clipped mean reads its masks off the band clip's counts
// and results; a scale of exactly 1 changes no sample but takes each
// pixel's own ranking or passes, so the two must agree in every output bit
// (which samples are flagged, not only how many).  Ties, both zeros,
// outliers and holes, full and partial groups, several parameter sets (a
// small kappa rejects more samples than the masks are looked for among).
TEST(CoreMethods, FastPathsAreThePixelByPixelOnes)
{
    std::mt19937 rng(8);
    std::normal_distribution<float> sky(50.0f, 4.0f);
    for (int nframes : {3, 8, 17, 40, 90}) {
        const std::int64_t npix = 1030;
        std::vector<float> in(static_cast<std::size_t>(nframes * npix));
        for (float &x : in) {
            const unsigned r = rng() % 100;
            x = r < 5 ? kNaN : r < 8 ? 900.0f : r < 12 ? (rng() % 2 ? 0.0f : -0.0f)
                : r < 40 ? std::round(sky(rng)) : sky(rng);
        }
        const std::vector<double> ones(static_cast<std::size_t>(nframes), 1.0);
        struct Run {
            int method, niter, nlow, nhigh;
            float kappa;
        };
        for (const Run &r : {Run{IC_CORE_MEAN_CLIP, 5, 1, 1, 3.0f}, Run{IC_CORE_MEAN_CLIP, 3, 1, 1, 1.0f},
                             Run{IC_CORE_MEAN_CLIP, 9, 1, 1, 0.6f},
                             Run{IC_CORE_MEDIAN, 5, 1, 1, 3.0f}, Run{IC_CORE_MINMAX, 5, 1, 2, 3.0f},
                             Run{IC_CORE_MINMAX, 5, 0, 3, 3.0f}, Run{IC_CORE_MEDIAN_CLIP, 5, 1, 1, 2.0f},
                             Run{IC_CORE_MEDIAN_CLIP, 2, 1, 1, 0.8f}}) {
            Out got[2];
            for (int scaled = 0; scaled < 2; ++scaled) {
                Out &o = got[scaled];
                o = Out{std::vector<float>(npix), std::vector<float>(npix),
                        std::vector<std::int32_t>(npix), std::vector<std::int32_t>(npix),
                        std::vector<std::uint8_t>(static_cast<std::size_t>((nframes + 7) / 8 * npix),
                                                  7)};
                ASSERT_EQ(0, ic_core_combine_band(nframes, npix, npix, in.data(), r.method, r.kappa,
                                                  r.niter, r.nlow, r.nhigh,
                                                  scaled ? ones.data() : nullptr, nullptr, nullptr,
                                                  o.mean.data(), o.nvalid.data(), o.nkept.data(),
                                                  o.unc.data(), o.rej.data()));
            }
            SCOPED_TRACE("method " + std::to_string(r.method) + ", " + std::to_string(nframes) +
                         " frames");
            EXPECT_BITS_ARRAY(got[1].mean, got[0].mean);
            EXPECT_BITS_ARRAY(got[1].unc, got[0].unc);
            EXPECT_EQ(got[1].nkept, got[0].nkept);
            EXPECT_EQ(got[1].nvalid, got[0].nvalid);
            EXPECT_EQ(got[1].rej, got[0].rej);
        }
    }
}

TEST(CoreMethods, WeightsAndUncertainty)
{
    // Survivors 1, 2, 3 weighted 1, 1, 2 (the 100 dropped by minmax with 0):
    // (1 + 2 + 6) / 4; the unweighted spread: sqrt(2/3) / sqrt(3).
    const std::vector<float> in{0, 1, 2, 3, 100};
    const double w[] = {5, 1, 1, 2, 5};
    const Out o = combine(5, 1, in, IC_CORE_MINMAX, 3.0f, 5, 1, 1, w);
    EXPECT_BITS(2.25f, o.mean[0]);
    EXPECT_BITS(static_cast<float>(std::sqrt(2.0 / 3.0) / std::sqrt(3.0)), o.unc[0]);
    const Out none = combine(2, 1, {1, 2}, IC_CORE_MINMAX, 3.0f, 5);
    EXPECT_TRUE(std::isnan(none.unc[0]));
}

TEST(CoreMethods, RefusalsWriteNothing)
{
    const std::vector<float> in(6, 1.0f);
    float m[3] = {9, 9, 9};
    std::int32_t v[3] = {9, 9, 9}, k[3] = {9, 9, 9};
    struct Bad {
        int nframes;
        std::int64_t stride;
        int method, nlow;
    };
    const Bad bad[] = {{2, 3, 7, 1}, {2, 3, IC_CORE_MINMAX, -1}, {2, 2, IC_CORE_MEDIAN, 1},
                       {-1, 3, IC_CORE_MEDIAN, 1}};
    for (const Bad &b : bad) {
        EXPECT_EQ(IC_CORE_EINVAL,
                  ic_core_combine_band(b.nframes, 3, b.stride, in.data(), b.method, 3.0f, 5,
                                       b.nlow, 1, nullptr, nullptr, nullptr, m, v, k, nullptr,
                                       nullptr));
        EXPECT_BITS(9.0f, m[0]);
        EXPECT_EQ(9, v[0]);
    }
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_combine_band(2, 3, 3, in.data(), IC_CORE_MEDIAN, 3.0f, 5, 1,
                                                   1, nullptr, nullptr, nullptr, m, nullptr, k,
                                                   nullptr, nullptr));
    double med = 0;
    EXPECT_EQ(0, ic_core_median_of(4, std::vector<float>{3, kNaN, 1, 2}.data(), &med));
    EXPECT_EQ(2.0, med);
    EXPECT_EQ(0, ic_core_median_of(4, std::vector<float>{4, 1, 2, 3}.data(), &med));
    EXPECT_EQ(2.5, med);
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_median_of(-1, nullptr, &med));
}

} // namespace
