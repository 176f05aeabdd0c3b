// The core's band clip on its AVX2 and AVX-512 paths against its scalar
// reference: every mean bit (NaN payloads included) and every count.  The scalar counts are
// sigma_clip's own (its rejected count); the vector path's come from its
// lanes, so this is where a lane's count is held to the reference.  The
// pixels reach the places where the vector path hands a lane back or
// decides a sample near the threshold.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "paths.h"

namespace {

typedef int (*ClipBandFn)(int, std::int64_t, std::int64_t, const float *, float, int, float *,
                          std::int32_t *, std::int32_t *);

using ictest::from_bits;

const std::uint32_t kSpecialBits[] = {
    0x7fc00000u, 0xffc01234u, 0x7f800001u, 0xffa00005u, // quiet and signalling NaNs
    0x7f800000u, 0xff800000u, 0x00000001u, 0x807fffffu, // infinities, subnormals
    0x00000000u, 0x80000000u, 0x7f7fffffu, 0xff7fffffu, // zeros, sums that overflow
};

struct Result {
    std::vector<float> mean;
    std::vector<std::int32_t> nvalid, nkept;
};

Result run(ClipBandFn fn, int nframes, int npix, const std::vector<float> &in, float kappa,
           int niter)
{
    Result r{std::vector<float>(npix), std::vector<std::int32_t>(npix),
             std::vector<std::int32_t>(npix)};
    EXPECT_EQ(0, fn(nframes, npix, npix, in.data(), kappa, niter, r.mean.data(), r.nvalid.data(),
                    r.nkept.data()));
    return r;
}

class CoreClipPaths : public ::testing::Test {
  protected:
    void SetUp() override
    {
        IC_SKIP_WITHOUT_AVX2();
        ASSERT_TRUE(fn.scalar && fn.avx2);
    }
    ictest::PathPair<ClipBandFn> fn{"imagecube_core", "ic_core_clip_band"};

    void compare(int nframes, int npix, const std::vector<float> &in, float kappa, int niter,
                 const std::string &what)
    {
        SCOPED_TRACE(what + ", kappa " + std::to_string(kappa) + ", niter " +
                     std::to_string(niter));
        const Result want = run(fn.scalar, nframes, npix, in, kappa, niter);
        for (ClipBandFn path : {fn.avx2, avx512}) {
            if (path == nullptr)
                continue;
            SCOPED_TRACE(path == fn.avx2 ? "AVX2" : "AVX-512");
            const Result got = run(path, nframes, npix, in, kappa, niter);
            EXPECT_BITS_ARRAY(want.mean, got.mean);
            EXPECT_EQ(want.nvalid, got.nvalid);
            EXPECT_EQ(want.nkept, got.nkept);
        }
    }
    // The AVX-512 path where the build and the CPU have it (else only AVX2).
#if defined(IC_CORE_HAS_AVX512)
    ClipBandFn avx512 = ic::cpu_has_avx512()
                            ? ictest::pinned_export<ClipBandFn>("imagecube_core", "avx512",
                                                                "ic_core_clip_band")
                            : nullptr;
#else
    ClipBandFn avx512 = nullptr;
#endif
};

TEST_F(CoreClipPaths, SameMeansAndCounts)
{
    std::mt19937 gen(20261225);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::uniform_int_distribution<int> pct(0, 99);
    const char *const styles[] = {"outliers", "small integers", "specials", "no-data"};
    for (int nframes : {1, 2, 5, 8, 24, 61}) {
        const int npix = 53;
        for (int style = 0; style < 4; ++style) {
            std::vector<float> in(static_cast<std::size_t>(nframes * npix));
            for (float &x : in) {
                const int p = pct(gen);
                switch (style) {
                case 0:
                    x = p < 3 ? 60000 * unit(gen) : 1000 + 30 * unit(gen);
                    break;
                case 1: // exact sums, distances exactly at the threshold
                    x = static_cast<float>(static_cast<int>(4 * unit(gen))) * (p < 20 ? 0.5f : 1);
                    break;
                case 2:
                    x = p < 12 ? from_bits(kSpecialBits[static_cast<unsigned>(p) % 12]) : unit(gen);
                    break;
                default: // no-data at the edge density of a dithered stack and beyond
                    x = p < 25 ? NAN : p < 28 ? 500 * unit(gen) : 10 * unit(gen);
                }
            }
            for (float kappa : {3.0f, 2.0f, 1.0f, 0.5f, 0.0f, INFINITY, NAN})
                for (int niter : {0, 1, 2, 5})
                    compare(nframes, npix, in, kappa, niter,
                            std::to_string(nframes) + " frames, " + styles[style]);
        }
    }
}

// Noise whose rounded sum of squares drifts from the exact one, and one
// sample placed on either side of where the reference starts to reject it
// (found with the scalar build's own count): the vector path's bounds
// cannot decide it, and its count must still be the reference's.
TEST_F(CoreClipPaths, SamplesAtTheThreshold)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int nframes : {12, 24, 40}) {
        for (int trial = 0; trial < 24; ++trial) {
            const int npix = 19;
            std::vector<float> in(static_cast<std::size_t>(nframes * npix));
            for (float &x : in)
                x = 1000 + 30 * unit(gen);
            const int probe_pixel = trial % npix, probe_frame = trial % nframes;
            const std::size_t at = static_cast<std::size_t>(probe_frame * npix + probe_pixel);
            // The pixel alone, as a one-pixel band, for the bisection.
            std::vector<float> one(static_cast<std::size_t>(nframes));
            for (int f = 0; f < nframes; ++f)
                one[static_cast<std::size_t>(f)] = in[static_cast<std::size_t>(f * npix + probe_pixel)];
            const float side = trial % 2 ? 1.0f : -1.0f;
            std::uint32_t keep = ictest::bits_of(1.0f), reject = ictest::bits_of(1e6f);
            while (reject - keep > 1) {
                const std::uint32_t mid = keep + (reject - keep) / 2;
                one[static_cast<std::size_t>(probe_frame)] = 1000 + side * from_bits(mid);
                const Result r = run(fn.scalar, nframes, 1, one, 3.0f, 1);
                (r.nkept[0] < nframes ? reject : keep) = mid;
            }
            in[at] = 1000 + side * from_bits(trial % 4 < 2 ? keep : reject);
            compare(nframes, npix, in, 3.0f, 1, std::to_string(nframes) + " frames, trial " +
                                                    std::to_string(trial));
            compare(nframes, npix, in, 3.0f, 3, std::to_string(nframes) + " frames, trial " +
                                                    std::to_string(trial));
        }
    }
}

} // namespace
