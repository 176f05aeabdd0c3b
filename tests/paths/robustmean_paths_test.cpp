// Robust_mean's fast paths (AVX2; AVX-512 on Linux) against its scalar
// reference, every output bit compared, NaN payloads included.  The stacks are drawn to reach each
// place where the vector path cannot simply follow the reference:
//   - squared-deviation sums that land within about 2^-54 of a single
//     midpoint, where a double sum rounds the other way than the extended
//     one (pixels [X, -X, Y, -Y, s, ...] with a tiny mean; below);
//   - samples whose distance from the mean rounds, in double, to exactly
//     the threshold while the extended distance lies either side of it
//     ([1, -1, t, t, t, t, t, t] with kappa 2; below);
//   - samples next to where the reference's threshold, from its rounded
//     sum of squares, turns them from kept to rejected (kThreshold);
//   - NaN payloads (two NaNs meeting in a sum), signalling NaNs,
//     infinities, subnormals, sums that overflow;
//   - rows that do not fill a vector, no frames, one frame, many frames,
//     and kappa and niter values that reject everything or nothing.
// The Windows build (extended sums) hands back other places, reached here
// as well: samples exactly at the threshold (small integers), a standard
// deviation far below the mean (near constant), a mean halfway between
// two floats, samples spanning more binades than a double sum holds
// exactly (binade span, specials), and deviations whose squares lie far
// below the least normal float (tiny spread).
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "fpu.h"
#include "paths.h"

namespace {

typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);

using ictest::from_bits;

struct Shape {
    int nframes, nrows, ncols;
};

const Shape kShapes[] = {{0, 1, 9},  {1, 2, 8},  {2, 3, 17}, {3, 2, 16},  {4, 1, 7},
                         {5, 2, 23}, {8, 1, 33}, {9, 3, 8},  {31, 2, 24}, {64, 1, 40}};
const float kKappas[] = {3.0f, 2.5f, 2.0f, 1.0f, 0.5f, 0.0f, -0.0f, -1.0f, 1e-30f, INFINITY, NAN};
const int kNiters[] = {-1, 0, 1, 2, 3, 10};

enum Style {
    kOutliers,
    kSmallInts,
    kSpecials,
    kNearMidpoint,
    kTies,
    kThreshold,
    kNearConstant,
    kHalfwayMean,
    kSpan,
    kTinySpread,
    kStyles
};
const char *const kStyleNames[] = {"outliers",      "small integers", "specials",
                                   "near midpoint", "ties",           "at the threshold",
                                   "near constant", "halfway mean",   "binade span",
                                   "tiny spread"};

// The first pass's decision on sample `probe` at kappa 3, by the
// reference's statements: sums, mean and variance in single precision
// (Linux) or extended (the DLL, which keeps them unrounded).  Used only to
// place a sample where that decision turns; the expected bits still come
// from the scalar build.
#if defined(_WIN32)
typedef long double RefSum;
#else
typedef float RefSum;
#endif
const float kProbeKappa = 3.0f;
bool first_pass_rejects(const std::vector<float> &v, std::size_t probe)
{
    RefSum sum = 0;
    for (float x : v)
        sum += x;
    const RefSum n = static_cast<RefSum>(v.size());
    const RefSum mean = sum / n;
    RefSum q = 0;
    for (float x : v) {
        const long double d = x - static_cast<long double>(mean);
        q = static_cast<RefSum>(d * d + q);
    }
#if defined(_WIN32)
    const float sd = static_cast<float>(std::sqrt(q / n));
#else
    const float sd = static_cast<float>(std::sqrt(static_cast<double>(q / n)));
#endif
    return std::fabs(v[probe] - static_cast<long double>(mean)) >
           static_cast<long double>(kProbeKappa) * sd;
}

const std::uint32_t kSpecialBits[] = {
    0x7fc00000u, 0xffc00000u, 0x7fc01234u, 0xffe54321u, // quiet NaNs, payloads
    0x7f800001u, 0xffa00005u,                           // signalling NaNs
    0x7f800000u, 0xff800000u,                           // infinities
    0x00000001u, 0x807fffffu, 0x00400000u,              // subnormals
    0x00000000u, 0x80000000u,                           // zeros
    0x7f7fffffu, 0xff7fffffu, 0x7f000000u,              // sums that overflow
};

class Draw {
  public:
    explicit Draw(std::uint32_t seed) : g_(seed) {}
    std::uint32_t u32() { return static_cast<std::uint32_t>(g_()); }
    int range(int lo, int hi)
    {
        return lo + static_cast<int>(u32() % static_cast<std::uint32_t>(hi - lo + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    float sign() { return chance(50) ? 1.0f : -1.0f; }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g_); }

  private:
    std::mt19937 g_;
};

// One pixel's samples.
std::vector<float> pixel(Draw &d, Style st, int n)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    switch (st) {
    case kOutliers:
        // a sky level with noise, and 2% cosmic rays or dead pixels
        for (float &x : v)
            x = d.chance(2) ? d.uniform(-5000, 60000) : 1000 + 30 * d.uniform(-1, 1);
        break;
    case kSmallInts:
        // exact sums and means, distances exactly at the threshold
        for (float &x : v)
            x = static_cast<float>(d.range(-3, 4)) * (d.chance(20) ? 0.5f : 1.0f);
        break;
    case kSpecials:
        for (float &x : v)
            x = d.chance(12) ? from_bits(kSpecialBits[d.u32() % (sizeof kSpecialBits / 4)])
                             : d.uniform(-2, 2);
        break;
    case kNearMidpoint: {
        // [X, -X, Y, -Y, s, rest]: the sum cancels exactly to s, a tiny
        // mean m ~ s/n, and the cross terms of X cancel, so the running
        // sum of squares is 2X^2 = 4.5 * 2^2e, a single.  Y^2 = 2^(2e-22)
        // is half its ulp, and the cross term -2Ym, 2^-54 .. 2^-64 of it
        // for s ~ X 2^-(42..54), moves the exact sum just off that
        // midpoint: double rounds onto the midpoint, extended does not.
        for (float &x : v)
            x = 0.0f;
        if (n < 5)
            break;
        const int e = d.range(-20, 20);
        const float X =
            std::ldexp(1.5f + static_cast<float>(d.range(0, 3)) * 0x1p-22f, e) * d.sign();
        const float Y = std::ldexp(1.0f, e - 11 + (d.chance(70) ? 0 : d.range(-1, 1))) * d.sign();
        const float s =
            std::ldexp(static_cast<float>(d.range(1, 15)), e - d.range(42, 54)) * d.sign();
        v[0] = X;
        v[1] = -X;
        v[2] = Y;
        v[3] = -Y;
        v[4] = s;
        for (int i = 5; i < n; ++i)
            v[static_cast<std::size_t>(i)] = d.chance(50) ? s : 0.0f;
        if (d.chance(30))
            std::swap(v[2], v[3]);
        break;
    }
    case kTies: {
        // [1, -1, t x 6] scaled by 2^e: mean 3t/8, sd 1/2, kappa 2 puts the
        // threshold at 1, and 1 -+ 3t/8 round to 1 in double but not in
        // extended, so only the extended comparison rejects the -1.
        const float scale = std::ldexp(1.0f, d.range(-30, 30)) * d.sign();
        const float t = std::ldexp(1.0f, d.range(-62, -56));
        for (int i = 0; i < n; ++i)
            v[static_cast<std::size_t>(i)] = (i == 0 ? 1.0f : i == 1 ? -1.0f : t) * scale;
        if (n > 2 && d.chance(30))
            v[static_cast<std::size_t>(d.range(2, n - 1))] = d.uniform(-1, 1);
        break;
    }
    case kThreshold: {
        // Noise with many significant bits, whose sequentially rounded sum
        // of squares parts from the exact one by up to n 2^-24 of it, and
        // one sample just either side of where the reference starts to
        // reject it: the threshold lies in the band the vector path cannot
        // decide from its own, unrounded sum.
        // Deviations all of one size round their squares' sum the same way
        // at every step, the largest drift from the exact sum.  A level of
        // 0 gives a mean near 0, whose rounding to single moves the
        // Windows path's bounds least, so that only its sum of squares
        // widens them.
        const bool even = d.chance(50);
        const float level = d.chance(50) ? 1000.0f : 0.0f;
        const float dev = 30 * d.uniform(1, 2);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = level + (even ? (i % 2 ? dev : -dev) : 30 * d.uniform(-1, 1));
        if (n < 12)
            break;
        const std::size_t probe = static_cast<std::size_t>(d.range(0, n - 1));
        const float side = d.sign();
        std::uint32_t keep = ictest::bits_of(1.0f), reject = ictest::bits_of(1e6f);
        while (reject - keep > 1) {
            const std::uint32_t mid = keep + (reject - keep) / 2;
            v[probe] = level + side * from_bits(mid);
            (first_pass_rejects(v, probe) ? reject : keep) = mid;
        }
        v[probe] = level + side * from_bits(d.chance(50) ? keep : reject);
        break;
    }
    case kNearConstant: {
        // Samples within two ulps of one value: a mean far larger than the
        // standard deviation, which the Windows path's bracket of the
        // standard deviation does not narrow to one single, so its lanes
        // take the reference's own sum of squares.
        const std::uint32_t base =
            ictest::bits_of(std::ldexp(d.uniform(1, 2), d.range(-20, 20)) * d.sign());
        for (float &x : v)
            x = from_bits(base + static_cast<std::uint32_t>(d.range(0, 2)));
        break;
    }
    case kHalfwayMean: {
        // Two neighbouring floats in equal numbers: the mean lies exactly
        // halfway between them, where the Windows path rounds the result
        // by the reference's division.
        const float c = std::ldexp(d.uniform(1, 2), d.range(-30, 30)) * d.sign();
        const float next = from_bits(ictest::bits_of(c) + 1);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = i % 2 ? c : next;
        if (n % 2 && d.chance(50))
            v.back() = c;
        break;
    }
    case kSpan: {
        // Samples whose binades span about as much as the Windows path's
        // double sums hold exactly, either side of its limit (29 binades
        // less the bits of the count).
        const int e = d.range(-40, 40), spread = d.range(18, 40);
        for (float &x : v)
            x = std::ldexp(d.uniform(1, 2), d.chance(50) ? e : e - spread) * d.sign();
        break;
    }
    case kTinySpread: {
        // Samples within two ulps of one value between the least normal
        // float and 2^-40: the squares of their deviations lie far below
        // the least normal float, where the Windows path sums them scaled
        // by a power of two and the Linux path's bounds do not reach.
        const std::uint32_t base =
            ictest::bits_of(std::ldexp(d.uniform(1, 2), d.range(-126, -40)) * d.sign());
        for (float &x : v)
            x = from_bits(base + static_cast<std::uint32_t>(d.chance(50) ? 0 : d.range(1, 2)));
        break;
    }
    default:
        break;
    }
    return v;
}

std::vector<float> cube(Draw &d, Style st, const Shape &s)
{
    const int plane = s.nrows * s.ncols;
    std::vector<float> in(static_cast<std::size_t>(s.nframes > 0 ? s.nframes * plane : 1));
    for (int p = 0; p < plane; ++p) {
        const std::vector<float> v = pixel(d, st, s.nframes);
        for (int f = 0; f < s.nframes; ++f)
            in[static_cast<std::size_t>(f * plane + p)] = v[static_cast<std::size_t>(f)];
    }
    return in;
}

std::string trace(const Shape &s, const char *style, float kappa, int niter)
{
    return std::to_string(s.nframes) + " x " + std::to_string(s.nrows) + " x " +
           std::to_string(s.ncols) + ", " + style + ", kappa " + std::to_string(kappa) +
           ", niter " + std::to_string(niter);
}

// The parameter is the fast path: "avx2" or "avx512".
class RobustMeanPaths : public ::testing::TestWithParam<const char *> {
  protected:
    /* 64-bit precision, as the Windows library's fast path needs (a Win32
     * thread may start at 53); Linux starts there. */
    void SetUp() override
    {
        saved_ = ictest::x87_control();
        ictest::set_x87_extended_nearest();
        IC_SKIP_WITHOUT_AVX2();
        if (std::string(GetParam()) == "avx512" && !ic::cpu_has_avx512())
            GTEST_SKIP() << "this CPU (or its OS) has no AVX-512 F, DQ, BW and VL";
        fn.scalar = ictest::pinned_export<RobustMeanFn>(ictest::kRobustMeanLib, "scalar",
                                                        "Robust_mean");
        fn.fast = ictest::pinned_export<RobustMeanFn>(ictest::kRobustMeanLib, GetParam(),
                                                      "Robust_mean");
        ASSERT_TRUE(fn.scalar && fn.fast);
    }
    void TearDown() override { ictest::set_x87_control(saved_); }
    std::uint16_t saved_ = 0;
    struct {
        RobustMeanFn scalar = nullptr, fast = nullptr;
    } fn;
};

TEST_P(RobustMeanPaths, SameBitsAsTheReference)
{
    Draw d(20261222);
    for (const Shape &s : kShapes) {
        for (int st = 0; st < kStyles; ++st) {
            const std::vector<float> in = cube(d, static_cast<Style>(st), s);
            for (float kappa : kKappas) {
                for (int niter : kNiters) {
                    SCOPED_TRACE(trace(s, kStyleNames[st], kappa, niter));
                    const std::size_t m = static_cast<std::size_t>(s.nrows * s.ncols);
                    std::vector<float> want(m), got(m);
                    ASSERT_EQ(0, fn.scalar(s.nframes, s.nrows, s.ncols, in.data(), kappa, niter,
                                           want.data()));
                    ASSERT_EQ(0, fn.fast(s.nframes, s.nrows, s.ncols, in.data(), kappa, niter,
                                         got.data()));
                    EXPECT_BITS_ARRAY(want, got);
                }
            }
        }
    }
}

// The cases the vector path hands back to the reference, each in every
// lane position of a row, next to plain pixels.  Without those hand-backs
// these come out wrong, so they show that the hand-backs are reached.
// Rows of 13 give the AVX2 path a vector of eight and a tail; rows of 45
// give the AVX-512 path a block of 32, a vector of eight and a tail.
TEST_P(RobustMeanPaths, HandedBackLanes)
{
    Draw d(7);
    const struct {
        Style style;
        int nframes;
    } kinds[] = {{kNearMidpoint, 8}, {kTies, 8},         {kSpecials, 8},
                 {kThreshold, 24},   {kThreshold, 61},   {kNearConstant, 7},
                 {kSmallInts, 6},    {kHalfwayMean, 10}, {kSpan, 33},
                 {kTinySpread, 8},   {kTinySpread, 21}};
    for (const auto &k : kinds) {
        const Shape s = {k.nframes, 3, std::string(GetParam()) == "avx512" ? 45 : 13};
        for (int trial = 0; trial < 40; ++trial) {
            const std::vector<float> in = cube(d, k.style, s);
            for (float kappa : {2.0f, 3.0f, 1.0f, 1.5f}) {
                for (int niter : {1, 2, 3}) {
                    SCOPED_TRACE(trace(s, kStyleNames[k.style], kappa, niter) + ", trial " +
                                 std::to_string(trial));
                    const std::size_t m = static_cast<std::size_t>(s.nrows * s.ncols);
                    std::vector<float> want(m), got(m);
                    fn.scalar(s.nframes, s.nrows, s.ncols, in.data(), kappa, niter, want.data());
                    fn.fast(s.nframes, s.nrows, s.ncols, in.data(), kappa, niter, got.data());
                    EXPECT_BITS_ARRAY(want, got);
                }
            }
        }
    }
}

// out == in: frame 0 becomes the combined frame, and the pixels the vector
// path recomputes with the reference are read before their store.
TEST_P(RobustMeanPaths, InPlace)
{
    Draw d(11);
    const Shape shapes[] = {{5, 3, 19}, {8, 2, 16}, {31, 1, 41}};
    for (const Shape &s : shapes) {
        for (int st = 0; st < kStyles; ++st) {
            SCOPED_TRACE(trace(s, kStyleNames[st], 2, 2));
            const std::vector<float> in = cube(d, static_cast<Style>(st), s);
            const std::size_t m = static_cast<std::size_t>(s.nrows * s.ncols);
            std::vector<float> want(m);
            fn.scalar(s.nframes, s.nrows, s.ncols, in.data(), 2, 2, want.data());
            std::vector<float> shared = in;
            fn.fast(s.nframes, s.nrows, s.ncols, shared.data(), 2, 2, shared.data());
            EXPECT_BITS_ARRAY(want, std::vector<float>(shared.begin(), shared.begin() + m));
            EXPECT_BITS_ARRAY(std::vector<float>(in.begin() + m, in.end()),
                              std::vector<float>(shared.begin() + m, shared.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Avx2, RobustMeanPaths, ::testing::Values("avx2"));
#if defined(IC_HAVE_ROBUSTMEAN_AVX512)
INSTANTIATE_TEST_SUITE_P(Avx512, RobustMeanPaths, ::testing::Values("avx512"));
#endif

} // namespace
